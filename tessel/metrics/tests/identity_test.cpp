/*
 * Covers how the identity of a run is normalized and recorded. canonicalize maps a name onto an
 * allowed list, canonicalize_kv_quant maps cache labels, and split_model_path turns a path or a
 * tag into a namespace and a model; tables of inputs and results pin all three. RunIdentity
 * carries the values stamped on records: build() makes a new one from the environment, and get()
 * returns one shared object. The kernel capability text belongs to the whole process and is filled
 * once, so the test that fills it affects whatever is built afterwards.
 */
#include "tessel/metrics/identity.h"

#include <gtest/gtest.h>

#include "tessel/metrics/ingest.h"
#include "testkit/temp_dir.h"

namespace tessel::metrics {
namespace {

TEST(RunIdentityRules, CanonicalizeFoldsCaseAndAliasesBackendsOnly) {
  struct Case {
    std::string_view field, value;
    std::optional<std::string_view> canonical;  // none: refused
  } cases[] = {
      {"backend", "Llama.CPP", "llama_cpp"},
      {"backend", "LLAMACPP", "llama_cpp"},
      {"backend", "llama-cpp", "llama_cpp"},
      {"backend", "TESSEL", "tessel"},
      {"backend", " tessel", std::nullopt},  // nothing is trimmed
      {"backend", "mlx", std::nullopt},
      {"weight_quant", "BF16", "bf16"},
      {"weight_quant", "llama.cpp", std::nullopt},  // aliases are for backends
  };
  for (const auto& c : cases) {
    // Both branches of the conditional need one type, and the explicit spans give them one even if
    // the two lists differ in length.
    const auto allowed = c.field == "backend" ? std::span<const std::string_view>(kAllowedBackends)
                                              : std::span<const std::string_view>(kAllowedWeightQuants);
    auto got = canonicalize(c.field, c.value, allowed);
    if (c.canonical) {
      ASSERT_TRUE(got.ok()) << c.value;
      EXPECT_EQ(*got, *c.canonical);
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().kind(), ErrorKind::IdentityNotInWhitelist);
      EXPECT_EQ(got.error().field(), c.field);
      // The error keeps the value as it was passed, so " tessel" comes back with its leading blank
      // and a capital stays a capital.
      EXPECT_EQ(got.error().value(), c.value);
      EXPECT_EQ(got.error().allowed().size(), allowed.size());
    }
  }
}

TEST(RunIdentityRules, KvQuantLabelsFoldAndNeverFail) {
  // Unlike backends, these labels lose their surrounding blanks. bf16 and f16 both become none,
  // rotor_v_3 and rotor_v_4 get short names, and a label without a rule, such as rotor_v_5 or the
  // empty one, is returned instead of refused.
  struct Case {
    std::string_view label, canonical;
  } cases[] = {
      {" BF16 ", "none"}, {"f16", "none"},     {"none", "none"},  // live server events carry "none"
      {"Rotor_V_3", "rotor3"}, {"rotor_v_4", "rotor4"}, {"rotor_v_5", "rotor_v_5"},
      {"Turbo4", "turbo4"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalize_kv_quant(c.label).value(), c.canonical) << c.label;
}

TEST(RunIdentityRules, SplitModelPath) {
  // A path that starts with / or ~ goes by its last component: the text before the first double
  // underscore is the namespace, so z-lab__a__b gives z-lab and a__b, and without one the
  // namespace is local. Of the other forms, a tag with a colon and no slash belongs to ollama,
  // while org/model belongs to hf and keeps the org in the model name.
  struct Case {
    std::string_view input, model_namespace, model;
  } ok[] = {
      {"/models/mlx-community__Qwen3-8B/", "mlx-community", "Qwen3-8B"},
      {"~/models/Qwen3-8B", "local", "Qwen3-8B"},
      {"/models/x/.", "local", "x"},
      {"/models/hf__", "hf", ""},
      {"/m/z-lab__a__b", "z-lab", "a__b"},
      {"qwen3:8b", "ollama", "qwen3:8b"},
      {"Qwen/Qwen3-8B", "hf", "Qwen/Qwen3-8B"},
      {"org/model:tag", "hf", "org/model:tag"},
      {"  org/model\n", "hf", "org/model"},
  };
  for (const auto& c : ok) {
    auto got = split_model_path(c.input);
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
    EXPECT_EQ(got->model_namespace, c.model_namespace) << c.input;
    EXPECT_EQ(got->model, c.model) << c.input;
  }
  // A prefix before the double underscore must be on the allowed list, and an empty prefix is
  // refused like an unknown one, although an empty model after hf__ is accepted above. Outside
  // paths, a name needs a slash or a colon, and a second slash is too many. The blank input leaves
  // nothing after the last colon because the text is trimmed first.
  struct Failure {
    std::string_view input, message;
  } failures[] = {
      {"/", "identity: cannot parse model path: cannot extract basename from: /"},
      {"/models/..", "identity: cannot parse model path: cannot extract basename from: /models/.."},
      {"qwen3", "identity: cannot parse model path: unrecognized model path format: qwen3"},
      {" \n", "identity: cannot parse model path: unrecognized model path format: "},
      {"a/b/c", "identity: cannot parse model path: unrecognized model path format (too many slashes): a/b/c"},
      {"host/a/b:tag", "identity: cannot parse model path: unrecognized model path format (too many slashes): host/a/b:tag"},
      {"/models/acme__Qwen3",
       "identity: 'acme' is not a valid model_namespace; allowed: [\"mlx-community\", \"z-lab\", \"prism-ml\", "
       "\"paramind\", \"paro-team\", \"ollama\", \"hf\", \"local\"]"},
      {"/models/__x", "identity: '' is not a valid model_namespace; allowed: [\"mlx-community\", \"z-lab\", "
                      "\"prism-ml\", \"paramind\", \"paro-team\", \"ollama\", \"hf\", \"local\"]"},
  };
  for (const auto& c : failures) {
    auto got = split_model_path(c.input);
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(RunIdentity, StampKeepsPositionsAndAppendsMissingKeys) {
  const RunIdentity& identity = RunIdentity::get();
  nlohmann::ordered_json record = {{"backend", "x"}, {"model", "m"}};
  ASSERT_TRUE(identity.stamp_json(record).ok());
  // backend is overwritten where it stands and model is left alone; the three missing keys follow
  // at the end. This order shows because ordered_json keeps members as they were inserted.
  EXPECT_EQ(record.dump(), R"({"backend":"tessel","model":"m","backend_version":"0.3.0","build_profile":"release",)"
                           R"("hardware_tag":")" + identity.hardware_tag + R"("})");

  nlohmann::ordered_json array = {1, 2};
  auto refused = identity.stamp_json(array);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "ingest: invalid value for <record>: expected a JSON object");
  // A refused stamp leaves the value as it was.
  EXPECT_EQ(array.dump(), "[1,2]");
}

TEST(RunIdentity, BuiltFromTheEnvironmentAndTheCapabilityText) {
  {
    testkit::ScopedEnv unset("TESSEL_HARDWARE_TAG", nullptr);
    EXPECT_EQ(RunIdentity::build().hardware_tag, "m5_max_128gb");
  }
  {
    // An empty variable counts as set and gives an empty tag. The next block differs: 0xff cannot
    // occur in UTF-8, and such a value gives the same tag as no variable at all.
    testkit::ScopedEnv empty("TESSEL_HARDWARE_TAG", "");
    EXPECT_EQ(RunIdentity::build().hardware_tag, "");
  }
  {
    testkit::ScopedEnv invalid("TESSEL_HARDWARE_TAG", "m\xff");
    EXPECT_EQ(RunIdentity::build().hardware_tag, "m5_max_128gb");
  }
  {
    testkit::ScopedEnv set("TESSEL_HARDWARE_TAG", "rig_a");
    const RunIdentity built = RunIdentity::build();
    EXPECT_EQ(built.hardware_tag, "rig_a");
    EXPECT_EQ(built.backend, "tessel");
    EXPECT_EQ(built.backend_version, "0.3.0");
    EXPECT_EQ(built.build_profile, "release");
  }
  // Equal addresses show that get() hands out one object and not a fresh build.
  EXPECT_EQ(&RunIdentity::get(), &RunIdentity::get());

  // The capability text: "unknown" until start-up fills it, then the first filling stays.
  if (!kernel_capability()) {
    EXPECT_EQ(RunIdentity::build().mlx_nax, "unknown");
  }
  // The result goes unchecked because an earlier filling in the same process would make it false.
  // After this call the text is set in either case, so the next one must be refused.
  set_kernel_capability("absent");
  EXPECT_FALSE(set_kernel_capability("present"));
  EXPECT_EQ(kernel_capability(), "absent");
  EXPECT_EQ(RunIdentity::build().mlx_nax, "absent");
}

}  // namespace
}  // namespace tessel::metrics
