// Writes a tiny random-weight Qwen3 model folder with the published Qwen3 tokenizer files, for
// a client check that runs `tessel serve` on it. Usage:
//   tiny_chat_model <qwen3-tokenizer-folder> <model-folder>

#include <filesystem>
#include <iostream>

#include "testkit/real_tokenizers.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tiny_chat_model <qwen3-tokenizer-folder> <model-folder>\n";
    return 2;
  }
  const std::filesystem::path tokenizer_dir = argv[1];
  if (!std::filesystem::exists(tokenizer_dir / "tokenizer.json")) {
    std::cerr << "error: no tokenizer.json in " << tokenizer_dir.string() << "\n";
    return 1;
  }
  try {
    testkit::write_qwen3_chat_model(argv[2], tokenizer_dir);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
