// Writes the GGUF file llama.cpp runs in place of a random-weight safetensors folder (see
// peer_model.h for what the `llama` architecture leaves out of each family):
//
//   peer_gguf FOLDER OUT.gguf f16|q8_0|q4_0

#include <cstdio>
#include <cstring>
#include <exception>

#include "peer_model.h"

int main(int argc, char** argv) {
  const bool known = argc == 4 && (std::strcmp(argv[3], "f16") == 0 || std::strcmp(argv[3], "q8_0") == 0 ||
                                   std::strcmp(argv[3], "q4_0") == 0);
  if (!known) {
    std::fprintf(stderr, "usage: peer_gguf FOLDER OUT.gguf f16|q8_0|q4_0\n");
    return 2;
  }
  try {
    const peer::gguf::Type type = std::strcmp(argv[3], "f16") == 0    ? peer::gguf::Type::F16
                                  : std::strcmp(argv[3], "q8_0") == 0 ? peer::gguf::Type::Q8_0
                                                                      : peer::gguf::Type::Q4_0;
    peer::write_llama_gguf(argv[1], argv[2], type);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer_gguf: %s\n", e.what());
    return 1;
  }
  return 0;
}
