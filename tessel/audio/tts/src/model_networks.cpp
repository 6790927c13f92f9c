// The loaded model's networks as one synthesis drives them, with that call's caches: one slot
// per talker layer for the whole call, one per predictor layer cleared for every frame.

#include <cstring>

#include "tessel/audio/tts_codec.h"
#include "tessel/audio/tts_synthesize.h"

namespace tessel::audio::tts {
namespace {

// Forwards each step of the synthesis to the loaded talker, its code predictor or the codec,
// adding the device and the cache slots that the loop itself never sees. The talker slots are
// never cleared here, and a layer rejects an offset that differs from its cached length, so an
// instance serves one synthesis that starts at offset 0. The model and codec are held by reference
// and must outlive it.
class ModelNetworks final : public SynthesisNetworks {
 public:
  ModelNetworks(const TalkerModel& talker, const CodecDecoder& codec, const TtsConfig& config, Device device)
      : talker_(talker),
        codec_(codec),
        device_(device),
        talker_slots_(size_t(config.talker_config.num_hidden_layers)),
        predictor_slots_(size_t(config.talker_config.code_predictor_num_hidden_layers)) {}

  TtsResult<Array> embed_text(const Array& ids) override { return talker_.embed_text(ids, device_); }
  TtsResult<Array> embed_codec(const Array& ids) override {
    // A lone id, such as the speaker or the first code of a frame, is read back so that
    // lookup_embed can check it against the table's rows; longer id lists go through the table in
    // one take.
    if (ids.size() == 1) {
      const std::vector<uint8_t> bytes = TRY(ids.to_bytes());
      int32_t id = 0;
      std::memcpy(&id, bytes.data(), 4);
      return lookup_embed(talker_.codec_embedding, id, device_);
    }
    return talker_.codec_embedding.forward(ids, device_);
  }
  TtsResult<Array> embed_group_code(size_t table, int32_t code) override {
    const auto& tables = talker_.code_predictor.codec_embeddings;
    if (table >= tables.size())
      return common::fail(TtsError::mlx("code group table " + std::to_string(table) + " of " +
                                        std::to_string(tables.size())));
    return lookup_embed(tables[table], code, device_);
  }
  TtsResult<Array> project(const Array& x) override {
    return talker_.code_predictor.small_to_mtp_projection.forward(x, device_);
  }
  TtsResult<TalkerModel::Output> talker(const Array& x, int32_t offset) override {
    return talker_.forward(x, talker_slots_, offset, device_);
  }
  // Must run before a frame's first predictor step: that step passes offset 0, which the layers
  // accept only when their slots hold no positions.
  void clear_predictor() override {
    for (KvSlot& slot : predictor_slots_) slot.clear();
  }
  TtsResult<Array> predictor(const Array& x, int32_t offset, size_t head) override {
    return talker_.code_predictor.forward(x, predictor_slots_, offset, head, device_);
  }
  TtsResult<std::vector<float>> decode(const Array& codes) override { return codec_.decode(codes, device_); }

 private:
  const TalkerModel& talker_;
  const CodecDecoder& codec_;
  Device device_;
  std::vector<KvSlot> talker_slots_;
  std::vector<KvSlot> predictor_slots_;
};

}  // namespace

std::unique_ptr<SynthesisNetworks> model_networks(const TalkerModel& talker, const CodecDecoder& codec,
                                                  const TtsConfig& config, Device device) {
  return std::make_unique<ModelNetworks>(talker, codec, config, device);
}

}  // namespace tessel::audio::tts
