#pragma once
// Published model folders as a user gets them, and the forms tessel's checks run them in.
//
// fetch() puts a repository of the model hub into the model cache by its name
// (<cache>/<org>/<name>), with the project's model downloader: the hub's listing, resumable
// part files, every file proven against the listing's checksum. Only what a text model needs is
// fetched (config, tokenizer, chat template, safetensors weights).
//
// tessel loads a published folder as it is (a Llama one too): its bf16 form is the download's
// files, linked rather than copied, with the chat template written out where the
// download keeps it in tokenizer_config.json. write_affine() quantizes a folder's matrices (the
// token table too) to affine codes with the testkit's quantizer, scales and biases in bf16, as
// the MLX community folders are laid out: each group's grid either the min/max grid or searched
// for the least error as stored (common/affine_least_squares.h).

#include <filesystem>
#include <iosfwd>
#include <string>

#include "common/fd.h"
#include "common/result.h"

namespace real_model {

struct FetchError {
  std::string message;
  int http_status = 0;  // of the hub's answer, 0 when there was none
  // The hub serves the repository, but its config.json names an architecture tessel does not
  // load (or none); nothing past the configuration and tokenizer files was downloaded.
  bool unserved_architecture = false;
};

// Downloads (or completes) <cache>/<repo> and returns it: the configuration and tokenizer
// files first, then the weights only when config.json's first architecture is one tessel loads.
// `progress` receives a line per step (redrawn in place when `redraw`).
common::Result<std::filesystem::path, FetchError> fetch(const std::string& repo, std::ostream& progress, bool redraw);

// Where the tessel forms of a downloaded repository live: <cache>/tessel/<repo> for "bf16",
// <cache>/tessel/<repo>-<form> for the others ("affine8", "affine4", "affine4-g32", "gguf"); the folder's name is
// the model's name on tessel's endpoints.
std::filesystem::path form_folder(const std::string& repo, const std::string& form);

// bits 4 or 8, group_size dividing every matrix's columns; `searched`: each group's grid searched
// for the least squared error as stored, else the min/max grid. Writes `out` unless the folder
// there is already this writer's (a searched one with its mark, a min/max one with its config).
void write_affine(const std::filesystem::path& folder, const std::filesystem::path& out, unsigned bits,
                  unsigned group_size, bool searched);

// An exclusive hold on <entry>.lock for as long as it lives: tests and tools run side by side
// that write the same entry of the model cache take turns, and the one that waited finds it
// written. Throws std::runtime_error when the lock file cannot be opened or locked.
class CacheEntryLock {
 public:
  explicit CacheEntryLock(const std::filesystem::path& entry);

 private:
  common::UniqueFd fd_;
};

// The bf16 form of a downloaded folder: its files as they came, hard-linked (copied only where the
// two folders are on different file systems), and chat_template.jinja.
void write_bf16_form(const std::filesystem::path& downloaded, const std::filesystem::path& out);

// The affine forms written from the bf16 one. Groups of 64 as the MLX community folders have
// them, and of 32 as llama.cpp's Q4_0 blocks. Only the groups of 32 are searched: that lowered
// the perplexity of SmolLM2-135M and -360M alike, while every searched grid tried at 64 (plain,
// weighed by magnitude, keeping the largest value) lost to the min/max grid on -360M, and at 8
// bits the min/max grid is as good (bench/real_model/quality.sh measures them).
struct AffineForm {
  const char* form;
  unsigned bits, group_size;
  bool searched;
};
inline constexpr AffineForm kAffineForms[] = {
    {"affine8", 8, 64, false}, {"affine4", 4, 64, false}, {"affine4-g32", 4, 32, true}};

// The bf16, affine8, affine4 (groups of 64) and affine4-g32 forms of a downloaded folder, each written once (a folder is
// built beside its place and renamed into it; a searched form an older writer left with the
// min/max grid is written again once, one writer at a time through <form>.lock); returns the
// bf16 form's folder.
std::filesystem::path ensure_forms(const std::string& repo, const std::filesystem::path& downloaded,
                                   std::ostream& progress);

// Whether `form` names one of the quantized forms ("affine8", "affine4", "affine4-g32").
bool quantized_form(const std::string& form);
// That one quantized form alone, written once straight from the downloaded folder: what serving
// the model needs. Returns its folder.
std::filesystem::path ensure_form(const std::string& repo, const std::filesystem::path& downloaded,
                                  const std::string& form, std::ostream& progress);

}  // namespace real_model
