// Puts a published model where tessel's checks and a user's `tessel serve --model` find it:
//
//   fetch_model [--form FORM] ORG/NAME
//
// downloads the repository's text-model files into the model cache (<cache>/ORG/NAME; the cache
// is $BRAMBLE_MODEL_CACHE, else ~/.cache/bramble/hub; the hub is $HF_ENDPOINT, else
// https://huggingface.co), then writes the forms tessel runs it in: <cache>/tessel/ORG/NAME
// (bf16: the download's files as they came, the weights hard-linked, not copied) and beside it
// NAME-affine8, NAME-affine4 (group size 64) and NAME-affine4-g32, the 4-bit ones with each
// group's grid searched for the least error as stored (a 4-bit form an older fetch_model left
// with the min/max grid is written again, once; the download is not repeated). Its output is
// the bf16 folder.
//
// With --form (affine8, affine4 or affine4-g32) only that form is written, straight from the
// download, and its folder is the output; a form already written is printed at once, without
// asking the hub, so a service started on it starts in seconds.
// Exit status 3: the hub does not serve the model (or cannot be reached); 4: its config.json
// names an architecture tessel does not load, found before the weights are downloaded.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "published_model.h"

int main(int argc, char** argv) {
  std::string form;
  int arg = 1;
  if (argc == 4 && std::string(argv[1]) == "--form") {
    form = argv[2];
    arg = 3;
  }
  if (argc != arg + 1 || (!form.empty() && !real_model::quantized_form(form))) {
    std::fprintf(stderr, "usage: fetch_model [--form affine8|affine4|affine4-g32] ORG/NAME\n");
    return 2;
  }
  const std::string repo = argv[arg];
  if (!form.empty()) {
    const auto folder = real_model::form_folder(repo, form);
    std::error_code ec;
    if (std::filesystem::exists(folder / "config.json", ec)) {
      std::cout << folder.string() << "\n";
      return 0;
    }
  }
  auto fetched = real_model::fetch(repo, std::cerr, isatty(2) != 0);
  if (!fetched.ok()) {
    std::cerr << "fetch-model: " << fetched.error().message << "\n";
    return fetched.error().unserved_architecture ? 4 : 3;
  }
  try {
    const auto folder = form.empty() ? real_model::ensure_forms(repo, *fetched, std::cerr)
                                     : real_model::ensure_form(repo, *fetched, form, std::cerr);
    std::cout << folder.string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "fetch-model: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
