// The container as the writer lays it out: tensor order, offsets, header padding, the block
// metadata and the geometry texts of the forms with their own shape.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "block_test_util.h"
#include "tessel/kv-quant/rotor_store.h"
#include "tessel/kv-ssd/block_geometry.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace blocktest;
using QK = kq::KvQuant::Kind;

// A written block pulled apart. ordered_json keeps keys in file order, which the checks on tensor
// order depend on; header keeps its trailing padding.
struct Layout {
  uint64_t header_length = 0;
  std::string header;
  nlohmann::ordered_json json;
  uint64_t file_size = 0;
};

Layout write_and_read(const kq::KvQuant& quant, const std::vector<const kq::KvStorage*>& storages,
                      const std::vector<tessel::kv_ssd::DecodeSeed>& seeds = {}) {
  testkit::TempDir dir;
  auto r = tessel::kv_ssd::serialize_block_refs_timed(dir / "x.kvb", Device::Cpu, "model", quant, storages, seeds, {});
  EXPECT_TRUE(r.ok()) << r.error().display();
  const std::vector<uint8_t> bytes = file_bytes(dir / "x.kvb");
  Layout out;
  // The first 8 bytes hold the header length, lowest byte first: 0x10 then 0x02 reads as 0x0210,
  // or 528.
  for (size_t i = 0; i < 8; ++i) out.header_length |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  out.header.assign(bytes.begin() + 8, bytes.begin() + 8 + static_cast<ptrdiff_t>(out.header_length));
  out.json = nlohmann::ordered_json::parse(out.header);
  out.file_size = bytes.size();
  return out;
}

TEST(BlockLayout, TensorsByTypeRankThenNameBackToBackFromZero) {
  std::vector<kq::KvCache> caches;
  // The same quantisation gives U32 codes from a GPU cache and U8 codes from a CPU one, so two
  // layers bring three dtypes into one file.
  caches.push_back(prefilled(kq::KvQuant(QK::K8V4), 40, Device::Gpu, 1));  // U32 codes, F32 scales
  caches.push_back(prefilled(kq::KvQuant(QK::K8V4), 40, Device::Cpu, 2, 1));  // U8 codes
  const Layout l = write_and_read(kq::KvQuant(QK::K8V4), storages_of(caches));
  EXPECT_EQ(l.header_length % 8, 0u);
  // The last non-space character has to be the closing brace, so any padding consists of spaces.
  EXPECT_EQ(l.header.find_last_not_of(' ') + 1, l.header.find_last_of('}') + 1);
  std::vector<std::string> names;
  uint64_t end = 0;
  // Each tensor must start where the one before it ended, the first at 0. Running end forward this
  // way catches gaps, overlaps and an order of offsets that differs from the order of names, and
  // leaves end as the size of the data area.
  for (const auto& [name, entry] : l.json.items()) {
    if (name == "__metadata__") continue;
    names.push_back(name);
    EXPECT_EQ(entry["data_offsets"][0].get<uint64_t>(), end) << name;
    end = entry["data_offsets"][1].get<uint64_t>();
  }
  EXPECT_EQ(l.file_size, 8 + l.header_length + end);
  // F32 first (by name), then U32, then U8.
  EXPECT_EQ(names, (std::vector<std::string>{"l0.k.scales", "l0.v.scales", "l1.k.scales", "l1.v.scales", "l0.k.codes",
                                             "l0.v.codes", "l1.k.codes", "l1.v.codes"}));
  EXPECT_EQ(l.json["l0.k.codes"]["dtype"], "U32");
  EXPECT_EQ(l.json["l1.k.codes"]["dtype"], "U8");
  const auto& meta = l.json["__metadata__"];
  EXPECT_EQ(meta["model_id"], "model");
  EXPECT_EQ(meta["kv_quant"], "k8v4");
  EXPECT_EQ(meta["n_layers"], "2");
  EXPECT_EQ(meta["seq_len"], "40");
  EXPECT_EQ(meta["n_linear"], "0");
  // Eight characters are 32 bits in hex, leading zeros included; the value itself is not checked
  // here.
  EXPECT_EQ(meta["crc32c"].get<std::string>().size(), 8u);
  EXPECT_EQ(meta["l0.geom"], "{\"tag\":\"k8v4\",\"max_seq\":4096,\"shape\":[1,2,40,128]}");
}

// With no layers there are no tensors, so __metadata__ is the one key and the counts are the text
// "0".
TEST(BlockLayout, AnEmptyBlockIsItsHeaderAlone) {
  const Layout l = write_and_read(kq::KvQuant(QK::K8V4), {});
  EXPECT_EQ(l.file_size, 8 + l.header_length);
  EXPECT_EQ(l.header_length % 8, 0u);
  EXPECT_EQ(l.json.size(), 1u);
  EXPECT_EQ(l.json["__metadata__"]["seq_len"], "0");
  EXPECT_EQ(l.json["__metadata__"]["n_layers"], "0");
}

TEST(BlockLayout, GeometryTextsOfTheOwnForms) {
  // A mixed layout without key rotation, an asymmetric rotor one, an absent K store, a paged
  // layout with no pages, a plain layer past the end of the seeds and a seeded one.
  std::vector<kq::KvCache> caches;
  caches.push_back(prefilled(kq::KvQuant::mixed(8, 4, 64, 32), 40, Device::Cpu, 1, 0));
  caches.push_back(prefilled(kq::KvQuant::rotor_k_asym(QK::RotorK3Asym, 4, 32), 40, Device::Cpu, 2, 1));
  // Nothing is appended to this cache, so despite its K8V4 setting the store is absent and its tag
  // is none, with its own max_seq of 512.
  caches.push_back(std::move(kq::KvCache::with_quant_max_seq(kq::KvQuant(QK::K8V4), 512)).value());
  caches.push_back(paged(kq::KvQuant(QK::K8V4), 0, 3));
  caches.push_back(prefilled(kq::KvQuant(QK::None), 40, Device::Cpu, 4, 4));
  caches.push_back(prefilled(kq::KvQuant(QK::None), 40, Device::Cpu, 5, 5));
  std::vector<tessel::kv_ssd::DecodeSeed> seeds = std::move(tessel::kv_ssd::none_bf16_payloads(caches)).value();
  // Layers 4 and 5 are both plain; dropping the last seed leaves only layer 4 covered. Layer 4 is
  // then written as none_bf16 with its tensors, while layer 5 gets the tag none and no tensor.
  seeds.pop_back();
  const Layout l = write_and_read(kq::KvQuant(QK::K8V4), storages_of(caches), seeds);
  const auto& meta = l.json["__metadata__"];
  EXPECT_EQ(meta["l0.geom"],
            "{\"tag\":\"mixed\",\"max_seq\":4096,\"k_bits\":8,\"v_bits\":4,\"k_group_size\":64,\"v_group_size\":32,"
            "\"offset\":40,\"rotate_k\":false}");
  // Whether the tag carries _qjl depends on the store's state, so the expected text is built from
  // the store.
  const auto* rotor = dynamic_cast<const kq::RotorStore<kq::RotorKBlocks>*>(caches[1].storage().k_store.get());
  ASSERT_TRUE(rotor);
  EXPECT_EQ(meta["l1.geom"], std::string("{\"tag\":\"rotor_k_asym_3") + (rotor->qjl_s() ? "_qjl" : "") +
                                 "_v4_g32\",\"max_seq\":4096,\"shape\":[1,2,40,128]}");
  EXPECT_EQ(meta["l2.geom"], "{\"tag\":\"none\",\"max_seq\":512}");
  EXPECT_EQ(meta["l3.geom"],
            "{\"tag\":\"paged\",\"max_seq\":4096,\"quant\":\"k8v4\",\"page_tokens\":0,\"total_tokens\":0,\"shape\":[]}");
  EXPECT_EQ(meta["l4.geom"], "{\"tag\":\"none_bf16\",\"max_seq\":4096}");
  EXPECT_EQ(meta["l5.geom"], "{\"tag\":\"none\",\"max_seq\":4096}");
  for (const char* absent : {"l2.k.codes", "l3.k.codes", "l5.k.bf16"}) EXPECT_FALSE(l.json.contains(absent)) << absent;
  EXPECT_TRUE(l.json.contains("l4.k.bf16"));
  EXPECT_EQ(l.json["l4.k.bf16"]["dtype"], "BF16");
}

TEST(BlockGeometry, ParserForms) {
  using tessel::kv_ssd::geom_field;
  EXPECT_EQ(geom_field("{\"tag\": \"k8v4\",\"max_seq\": 7 }", "max_seq"), "7");
  EXPECT_EQ(geom_field("{\"tag\": \"k8v4\"}", "tag"), "k8v4");
  // A string without its closing quote, or a number with no comma or brace after it, counts as
  // missing and not as a partial value.
  EXPECT_EQ(geom_field("{\"tag\":\"k8v4}", "tag"), std::nullopt);
  EXPECT_EQ(geom_field("{\"tag\":7", "tag"), std::nullopt);
  EXPECT_EQ(tessel::kv_ssd::geom_i32("{\"n\":\"12\"}", "n").value(), 12);
  EXPECT_EQ(tessel::kv_ssd::geom_shape("{\"shape\":[1, 8 ,3]}").value(), (std::vector<int32_t>{1, 8, 3}));
  EXPECT_TRUE(tessel::kv_ssd::geom_shape("{\"shape\":[]}").value().empty());
  EXPECT_EQ(tessel::kv_ssd::geom_shape("{\"shape\":[1,2").error().text(), "KV block header: geom unterminated shape");
  // A four-entry shape has its third entry replaced; the three-entry one comes back as it was.
  EXPECT_EQ(tessel::kv_ssd::shape_with_seq(std::vector<int32_t>{1, 8, 0, 128}, 300), (std::vector<int32_t>{1, 8, 300, 128}));
  EXPECT_EQ(tessel::kv_ssd::shape_with_seq(std::vector<int32_t>{1, 8, 0}, 300), (std::vector<int32_t>{1, 8, 0}));
  // Ten bytes hold two whole floats; the two bytes left over are ignored.
  EXPECT_EQ(tessel::kv_ssd::bytes_to_f32(std::vector<uint8_t>(10)).size(), 2u);
  using tessel::kv_ssd::parse_v_suffix;
  EXPECT_EQ(parse_v_suffix("_v4_g32"), (std::pair<uint8_t, uint16_t>{4, 32}));
  // A leading plus is accepted. The results are a uint8_t and a uint16_t, so 256 and 65536 are one
  // past their ranges and give nullopt, as do a minus, a missing number and a missing leading
  // underscore.
  EXPECT_EQ(parse_v_suffix("_v+4_g+32"), (std::pair<uint8_t, uint16_t>{4, 32}));
  for (const char* bad : {"_v4", "_v_g32", "_v4_g", "_v256_g32", "_v4_g65536", "_v-4_g32", "v4_g32"})
    EXPECT_EQ(parse_v_suffix(bad), std::nullopt) << bad;
}

}  // namespace
