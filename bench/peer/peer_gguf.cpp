// Writes the GGUF file llama.cpp runs in place of a random-weight safetensors folder (see
// peer_model.h for what the `llama` architecture leaves out of each family):
//
//   peer_gguf FOLDER OUT.gguf f16|q8_0|q4_0|q4_1

#include <cstdio>
#include <cstring>
#include <exception>

#include "peer_model.h"

int main(int argc, char** argv) {
  struct Named {
    const char* name;
    peer::gguf::Type type;
  };
  constexpr Named kTypes[] = {{"f16", peer::gguf::Type::F16},
                              {"q8_0", peer::gguf::Type::Q8_0},
                              {"q4_0", peer::gguf::Type::Q4_0},
                              {"q4_1", peer::gguf::Type::Q4_1}};
  const Named* chosen = nullptr;
  for (const Named& t : kTypes)
    if (argc == 4 && std::strcmp(argv[3], t.name) == 0) chosen = &t;
  if (!chosen) {
    std::fprintf(stderr, "usage: peer_gguf FOLDER OUT.gguf f16|q8_0|q4_0|q4_1\n");
    return 2;
  }
  try {
    peer::write_llama_gguf(argv[1], argv[2], chosen->type);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer_gguf: %s\n", e.what());
    return 1;
  }
  return 0;
}
