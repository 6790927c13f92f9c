// The folders run.py starts `tessel serve` on: a tiny random-weight Gemma 3 with its vision tower
// ("gemma3", with a chat template), a tiny Qwen3-VL-MoE with its vision tower ("qwen3vl"), the tiny
// embedding model of the embeddings tests ("jina"), a tiny random-weight Qwen3 with the published
// Qwen3 tokenizer ("qwen3", when ./x setup has fetched it: a real vocabulary for what JSON schema
// constraints cost per token), and a registry.json naming them.
//
//   serve_abuse_folders DIR

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../../tessel/server/engine/tests/media_fixtures.h"
#include "tessel/server/embeddings/test_support/embedding_folder.h"
#include "testkit/model_folder.h"
#include "testkit/real_tokenizers.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: serve_abuse_folders DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  testkit::write_model_folder(dir / "gemma3", tessel::server::engine::testing::gemma3_media_recipe());
  testkit::write_tokenizer_files(dir / "gemma3", 262208);
  std::ofstream(dir / "gemma3" / "chat_template.jinja")
      << "{% for m in messages %}<start_of_turn>{{ m.role }}\n"
         "{% if m.content is string %}{{ m.content }}{% else %}{% for p in m.content %}"
         "{% if p.type == 'text' %}{{ p.text }}{% endif %}{% endfor %}{% endif %}<end_of_turn>\n{% endfor %}"
         "{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}";

  // Qwen3-VL answers one picture per request; bad pictures and a second one are refused.
  testkit::write_model_folder(dir / "qwen3vl", tessel::server::engine::testing::qwen3_vl_media_recipe());
  testkit::write_tokenizer_files(dir / "qwen3vl", 151936);
  tessel::server::engine::testing::write_qwen3_vl_preprocessor(dir / "qwen3vl");
  std::ofstream(dir / "qwen3vl" / "chat_template.jinja")
      << "{% for m in messages %}<|im_start|>{{ m.role }}\n"
         "{% if m.content is string %}{{ m.content }}{% else %}{% for p in m.content %}"
         "{% if p.type == 'text' %}{{ p.text }}{% endif %}{% endfor %}{% endif %}<|im_end|>\n{% endfor %}"
         "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

  tessel::server::embeddings::test::write_embedding_folder(dir / "jina");

  nlohmann::json registry = {{"models",
                              {{{"id", "gemma3"}, {"path", (dir / "gemma3").string()}},
                               {{"id", "qwen3vl"}, {"path", (dir / "qwen3vl").string()}},
                               {{"id", "jina"}, {"path", (dir / "jina").string()}}}}};
  if (auto tokenizer = testkit::real_tokenizer_dir("qwen3")) {
    testkit::write_qwen3_chat_model(dir / "qwen3", *tokenizer);
    registry["models"].push_back({{"id", "qwen3"}, {"path", (dir / "qwen3").string()}});
  }
  std::ofstream(dir / "registry.json") << registry.dump(2);
  std::printf("%s\n", (dir / "registry.json").c_str());
  return 0;
}
