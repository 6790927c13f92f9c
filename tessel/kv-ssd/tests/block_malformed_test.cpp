// Block files are untrusted input: damaged, altered and hostile files are each refused with
// their own error, never half-used, never a crash; and the writer's own refusals and
// failures leave nothing behind.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "block_container.h"
#include "block_test_util.h"
#include "common/safetensors.h"
#include "tessel/kv-quant/iso_store.h"
#include "tessel/kv-quant/store_restore.h"
#include "tessel/kv-ssd/block_geometry.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace blocktest;
using QK = kq::KvQuant::Kind;
using tessel::kv_ssd::KvBlockReader;
using tessel::kv_ssd::NamedTensors;
using tessel::kv_ssd::OwnedTensor;

// A block taken apart: metadata and tensors, put together again with a fresh CRC.
struct Parts {
  // Holds no crc32c after of(), which erases it so that a new one goes in when the block is laid
  // out; a test that changes tensor bytes therefore reaches the check it aims at, not a checksum
  // mismatch.
  std::map<std::string, std::string> metadata;
  NamedTensors tensors;

  // Copies the tensors out of the parsed views, so the result does not depend on bytes staying
  // alive. Expects a valid block, since value() is taken unchecked.
  static Parts of(const std::vector<uint8_t>& bytes) {
    const auto header = std::move(common::safetensors::Header::parse(bytes)).value();
    Parts p;
    p.metadata = header.metadata();
    p.metadata.erase("crc32c");
    for (std::string_view name : header.names()) {
      const auto t = *header.find(name);
      OwnedTensor o;
      o.dtype = t.dtype;
      o.shape.assign(t.shape.begin(), t.shape.end());
      o.data.assign(t.data.begin(), t.data.end());
      p.tensors.emplace_back(std::string(name), std::move(o));
    }
    return p;
  }
  // Builds the file as 8 length bytes, lowest first, then the header, then the data. The header is
  // made first because the data must follow in the order the vector has after layout_block, the
  // order the offsets describe.
  std::vector<uint8_t> bytes() {
    const std::string header = std::move(tessel::kv_ssd::layout_block(metadata, tensors)).value();
    std::vector<uint8_t> out(8);
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(header.size() >> (8 * i));
    out.insert(out.end(), header.begin(), header.end());
    for (const auto& [name, t] : tensors) out.insert(out.end(), t.data.begin(), t.data.end());
    return out;
  }
  void drop(const std::string& name) {
    std::erase_if(tensors, [&](const auto& e) { return e.first == name; });
  }
  // The reference points into the vector, so a later drop can invalidate it. A misspelt name
  // throws, where drop stays silent.
  OwnedTensor& tensor(const std::string& name) {
    for (auto& e : tensors)
      if (e.first == name) return e.second;
    throw std::runtime_error("no tensor " + name);
  }
};

// The header JSON edited in place (the data area and its CRC unchanged), padded again.
std::vector<uint8_t> edit_header(const std::vector<uint8_t>& bytes, const std::function<void(nlohmann::ordered_json&)>& fn) {
  uint64_t n = 0;
  for (size_t i = 0; i < 8; ++i) n |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  auto json = nlohmann::ordered_json::parse(std::string(bytes.begin() + 8, bytes.begin() + 8 + n));
  fn(json);
  std::string header = json.dump();
  // The outer modulo keeps an already aligned header unpadded: 13 bytes get 3 spaces, 16 get 0 and
  // not 8.
  header.append((8 - header.size() % 8) % 8, ' ');
  std::vector<uint8_t> out(8);
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(header.size() >> (8 * i));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), bytes.begin() + 8 + n, bytes.end());
  return out;
}

// Writes a real block of 40 tokens and returns its bytes. The optional second layer is unquantised
// and becomes l1, stored through its bf16 seed tensors, which is what the missing-seed case needs.
std::vector<uint8_t> written(const kq::KvQuant& quant, bool with_seed_layer) {
  testkit::TempDir dir;
  std::vector<kq::KvCache> caches;
  caches.push_back(prefilled(quant, 40, Device::Cpu, 3));
  if (with_seed_layer) caches.push_back(prefilled(kq::KvQuant(QK::None), 40, Device::Cpu, 4, 1));
  const auto seeds = std::move(tessel::kv_ssd::none_bf16_payloads(caches)).value();
  EXPECT_TRUE(tessel::kv_ssd::serialize_block_refs_timed(dir / "b.kvb", Device::Cpu, "m", quant, storages_of(caches),
                                                         seeds, {})
                  .ok());
  return file_bytes(dir / "b.kvb");
}

// What a hydration of the bytes says: "" when it worked, else the error's text.
std::string outcome(std::vector<uint8_t> bytes, const kq::KvQuant& quant) {
  // A refusal may come from opening or from hydrating; both give their display text, so a case
  // need not know which stage objects.
  auto reader = KvBlockReader::from_bytes(std::move(bytes), "m", quant);
  if (!reader.ok()) return reader.error().display();
  auto hydrated = reader.value().hydrate(quant, Device::Cpu);
  return hydrated.ok() ? std::string() : hydrated.error().display();
}

TEST(BlockReaderRefuses, MalformedFilesEachWithTheirError) {
  const kq::KvQuant k8v4(QK::K8V4), turbo3(QK::K8VTurbo3);
  const std::vector<uint8_t> good = written(k8v4, true);
  const std::vector<uint8_t> good_turbo3 = written(turbo3, false);
  // The unaltered blocks have to load, or the refusals below could not be put down to the edits.
  ASSERT_EQ(outcome(good, k8v4), "");
  ASSERT_EQ(outcome(good_turbo3, turbo3), "");

  auto with_meta = [&](const std::string& key, const std::string& value) {
    Parts p = Parts::of(good);
    p.metadata[key] = value;
    return p.bytes();
  };
  auto with_offsets = [&](int64_t shift_second) {
    return edit_header(good, [&](nlohmann::ordered_json& j) {
      int seen = 0;
      // Moves only the start of the second tensor in header order; the metadata entry is passed
      // over before seen is counted. Plus 4 leaves four bytes that belong to no tensor, minus 4
      // lets it share four with the first.
      for (auto& [name, entry] : j.items()) {
        if (name == "__metadata__" || ++seen != 2) continue;
        entry["data_offsets"][0] = entry["data_offsets"][0].get<int64_t>() + shift_second;
      }
    });
  };
  auto length_field = [&](uint64_t n) {
    std::vector<uint8_t> b = good;
    for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
    return b;
  };
  const std::string k8v4_geom = Parts::of(good).metadata.at("l0.geom");
  // Changes the first match. The searched text has to be present: with npos, std::string::replace
  // throws out_of_range.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };

  // One altered file and the refusal it must meet. Where both code tensors are dropped, the name
  // in the error shows which is read first: V for k8vturbo3, K for k8v4.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const kq::KvQuant* quant;
    std::string error;  // a part of the error's text
  };
  // Some numbers are picked to reach one check. 100000008 is divisible by 8, so it gets as far as
  // the limit. A length of good.size() leaves no room for the 8 prefix bytes. n_layers +3 is shown
  // to read as 3 by the complaint about l2.geom, as the file has only l0 and l1. 2147483648 is one
  // above the int32_t maximum, and 39 is one below the 40 tokens stored.
  std::vector<Case> cases = {
      {"short buffer", {1, 2, 3, 4}, &k8v4, "mlx: KV block header parse: "},
      {"length not a multiple of 8", length_field(Parts::of(good).bytes().size() - 8 - 4), &k8v4, "not a multiple of 8"},
      {"length above the limit", length_field(100'000'008), &k8v4, "KV block header parse: header of 100000008 bytes"},
      {"length past the file", length_field(good.size()), &k8v4, "KV block header parse: "},
      {"gapped offsets", with_offsets(4), &k8v4, "KV block header parse: "},
      {"overlapping offsets", with_offsets(-4), &k8v4, "KV block header parse: "},
      {"flipped data byte", [&] { auto b = good; b[b.size() - 3] ^= 0x10; return b; }(), &k8v4, "crc32c mismatch"},
      {"truncated file", std::vector<uint8_t>(good.begin(), good.end() - 100), &k8v4, "KV block header parse: "},
      {"missing crc", edit_header(good, [](auto& j) { j["__metadata__"].erase("crc32c"); }), &k8v4,
       "KV block header: missing key 'crc32c'"},
      {"other model", [&] { auto p = Parts::of(good); p.metadata["model_id"] = "x"; return p.bytes(); }(), &k8v4,
       "KV block model_id mismatch: file has 'x', expected 'm'"},
      {"other cache type", good, &turbo3, "KV block kv_quant mismatch: file has 'k8v4', expected 'k8vturbo3'"},
      {"F64 tensor",
       [&] {
         auto p = Parts::of(good);
         auto& t = p.tensor("l0.k.scales");
         t.dtype = common::safetensors::Dtype::F64;
         // Rounds down to whole 8-byte elements so that shape and size agree for F64, for example
         // 20 bytes to 16; the dtype is then the one thing to object to.
         t.data.resize(t.data.size() / 8 * 8);
         t.shape = {t.data.size() / 8};
         return p.bytes();
       }(),
       &k8v4, "mlx: KV block: unsupported dtype F64"},
      {"k8vturbo3 reads V first",
       [&] { auto p = Parts::of(good_turbo3); p.drop("l0.k.codes"); p.drop("l0.v.codes"); return p.bytes(); }(), &turbo3,
       "KV block: missing tensor 'l0.v.codes'"},
      {"k8v4 reads K first", [&] { auto p = Parts::of(good); p.drop("l0.k.codes"); p.drop("l0.v.codes"); return p.bytes(); }(),
       &k8v4, "KV block: missing tensor 'l0.k.codes'"},
      {"seed without its V", [&] { auto p = Parts::of(good); p.drop("l1.v.bf16"); return p.bytes(); }(), &k8v4,
       "KV block: missing tensor 'l1.v.bf16'"},
      {"n_layers -1", with_meta("n_layers", "-1"), &k8v4, "KV block header: bad n_layers: invalid digit found in string"},
      {"n_layers empty", with_meta("n_layers", ""), &k8v4, "bad n_layers: cannot parse integer from empty string"},
      {"n_layers +3 reads 3", with_meta("n_layers", "+3"), &k8v4, "KV block header: missing key 'l2.geom'"},
      {"n_layers above 4096", with_meta("n_layers", "5000"), &k8v4, "n_layers 5000 is above 4096"},
      {"n_linear above 4096", with_meta("n_linear", "100000000000"), &k8v4, "n_linear 100000000000 is above 4096"},
      {"seq_len -5", with_meta("seq_len", "-5"), &k8v4, "KV block header: negative seq_len -5"},
      {"seq_len 2147483648", with_meta("seq_len", "2147483648"), &k8v4,
       "bad seq_len: number too large to fit in target type"},
      {"seq_len above max_seq", with_meta("seq_len", "5000"), &k8v4, "seq_len 5000 is above layer 0's max_seq 4096"},
      {"seq_len below a layer's tokens", with_meta("seq_len", "39"), &k8v4, "holds 40 tokens, more than the block's seq_len 39"},
      {"space before a colon", with_meta("l0.geom", replace(k8v4_geom, "\"max_seq\":", "\"max_seq\" :")), &k8v4,
       "KV block header: geom missing/bad 'max_seq'"},
      {"trailing comma in a shape", with_meta("l0.geom", replace(k8v4_geom, "128]", "128,]")), &k8v4,
       "bad shape elem: cannot parse integer from empty string"},
      {"negative shape entry", with_meta("l0.geom", replace(k8v4_geom, "[1,", "[-1,")), &k8v4, "negative entry"},
      {"three-entry shape", with_meta("l0.geom", replace(k8v4_geom, "[1,", "[")), &k8v4, "shape has 3 entries"},
      {"unknown tag", with_meta("l0.geom", replace(k8v4_geom, "k8v4", "k9v9")), &k8v4, "unknown layer tag 'k9v9'"},
      {"asym without _g", with_meta("l0.geom", replace(k8v4_geom, "k8v4", "rotor_k_asym_3_v4")), &k8v4,
       "unknown layer tag 'rotor_k_asym_3_v4'"},
      {"asym bits 256", with_meta("l0.geom", replace(k8v4_geom, "k8v4", "rotor_k_asym_3_v256_g32")), &k8v4,
       "unknown layer tag 'rotor_k_asym_3_v256_g32'"},
      {"asym group 65536", with_meta("l0.geom", replace(k8v4_geom, "k8v4", "rotor_k_asym_4_qjl_v4_g65536")), &k8v4,
       "unknown layer tag 'rotor_k_asym_4_qjl_v4_g65536'"},
      {"bad paged quant",
       with_meta("l0.geom", "{\"tag\":\"paged\",\"max_seq\":4096,\"quant\":\"zz\",\"page_tokens\":0,\"total_tokens\":0,\"shape\":[]}"),
       &k8v4, "KV block header: bad paged quant 'zz'"},
      {"page size above 4096",
       with_meta("l0.geom", "{\"tag\":\"paged\",\"max_seq\":4096,\"quant\":\"k8v4\",\"page_tokens\":99999999,"
                            "\"total_tokens\":0,\"shape\":[]}"),
       &k8v4, "page_tokens 99999999 is above 4096"},
      {"codes one word short",
       [&] {
         auto p = Parts::of(good);
         auto& t = p.tensor("l0.k.codes");
         // Four bytes fewer than the 1 x 2 x 40 x 128 = 10240 one-byte codes. The shape is set to
         // the new count, 10236, so the container itself is consistent and the refusal has to come
         // from the comparison with l0.geom.
         t.data.resize(t.data.size() - 4);
         t.shape = {t.data.size()};
         return p.bytes();
       }(),
       &k8v4, "tensor 'l0.k.codes' holds 10236 bytes, the layer's geometry needs 10240"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = outcome(c.bytes, *c.quant);
    // An accepted file gives an empty outcome, in which no expected text is found, so a wrongly
    // accepted case fails too.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(BlockReaderRefuses, ATruncatedFileOnDiskAndAFolderAtThePath) {
  testkit::TempDir dir;
  const kq::KvQuant k8v4(QK::K8V4);
  const std::vector<uint8_t> good = written(k8v4, false);
  {
    // One byte short is enough: the offsets in the header then reach past the end. fclose writes
    // out the buffer, so it has to happen before the reader opens the file.
    FILE* f = std::fopen((dir / "cut.kvb").c_str(), "wb");
    std::fwrite(good.data(), 1, good.size() - 1, f);
    std::fclose(f);
  }
  auto cut = KvBlockReader::open(dir / "cut.kvb", "m", k8v4);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().display().find("KV block header parse: "), std::string::npos);
  // A folder at the block's path is reported with the system's own message, not as a bad header.
  fs::create_directory(dir / "folder.kvb");
  auto folder = KvBlockReader::open(dir / "folder.kvb", "m", k8v4);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().display(), "mlx: KV block read: Is a directory");
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so names are sorted to compare with an exact list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BlockWriter, AFailedRenameLeavesNoTemporaryFile) {
  testkit::TempDir dir;
  // A folder already holding the target name makes the final rename fail, because a file cannot
  // replace a folder; the steps before it succeed.
  fs::create_directory(dir / "0000000000000001.kvb");
  std::vector<kq::KvCache> caches;
  caches.push_back(prefilled(kq::KvQuant(QK::K8V4), 40, Device::Cpu, 3));
  auto r = tessel::kv_ssd::serialize_block_refs_timed(dir / "0000000000000001.kvb", Device::Cpu, "m",
                                                      kq::KvQuant(QK::K8V4), storages_of(caches), {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("mlx: KV block serialize: rename ", 0), 0u) << r.error().display();
  // The folder is the sole entry, so the staged file was removed after the failure.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"0000000000000001.kvb"});
  EXPECT_TRUE(fs::is_directory(dir / "0000000000000001.kvb"));
}

TEST(BlockWriter, RefusesAnIsoStoreWhoseBlocksMissTheDeviceTail) {
  testkit::TempDir dir;
  const kq::Shape4 shape{1, 8, 0, 128};
  kq::QuantIsoK3 source(shape, 4096);
  // This gives 8 x 256 = 2048 rows of 128 values. fill later hands these blocks to the second
  // store with a token count of 300, which needs 8 x 300 = 2400 rows, so 352 are missing. Saving
  // it would lose them, hence the refusal.
  const Array rows_256 = random_array({1, 8, 256, 128}, 8, Dtype::F32);
  const std::vector<uint8_t> raw = std::move(rows_256.to_bytes()).value();
  // Four raw bytes make one float, and memcpy avoids reading the byte buffer through a float
  // pointer.
  std::vector<float> values(raw.size() / 4);
  std::memcpy(values.data(), raw.data(), raw.size());
  const std::vector<int32_t> chunk = {1, 8, 256, 128};
  ASSERT_TRUE(source.append(values, chunk).ok());
  auto store = std::make_unique<kq::QuantIsoK3>(shape, 4096);
  kq::StoreRestore::fill(*store, source.blocks()[0], 300);  // 2048 rows for a shape of 300 tokens

  // Three default layers come first so that the error has to name the right one, l3.
  std::vector<kq::KvStorage> layers(4);
  layers[3].kind = kq::StorageKind::IsoSym3;
  layers[3].k_store = std::move(store);
  std::vector<const kq::KvStorage*> refs;
  for (const auto& l : layers) refs.push_back(&l);
  auto r = tessel::kv_ssd::serialize_block_refs_timed(dir / "a.kvb", Device::Cpu, "m", kq::KvQuant(QK::Iso3Sym), refs,
                                                      {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "mlx: KV block: refusing to persist a truncated store: l3.k iso store: CPU blocks hold 2048 tokens but shape "
            "[1, 8, 300, 128] implies 2400 \xE2\x80\x94 the ring-only decode tail was not materialised before spill");
  // The refusal leaves neither a block nor a staged file.
  EXPECT_TRUE(listing(dir.path()).empty());
}

}  // namespace
