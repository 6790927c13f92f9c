// The memory fetch_model needs to write a published model's forms: the repository is fetched
// into the model cache as fetch_model does (once), then each form is written afresh into a
// scratch folder under $TMPDIR with the same writers, the process's peak resident size (VmHWM,
// reset before each form) read after it. The scratch folder holds the bf16 form and one other
// at a time. One line per form, then the whole run:
//
//   fetch_forms_peak form=affine8 written_mb=... seconds=... peak_mb=...
//   fetch_forms_peak model=ORG/NAME peak_mb=... largest_form_mb=... largest_tensor_mb=... goal_mb=... within_goal=yes
//
// The goal is 1.2 times the largest form written plus the largest tensor of the model as
// downloaded: what a writer that holds one tensor at a time may need.
//
//   fetch_forms_peak ORG/NAME

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "common/proc_memory.h"
#include "common/read_file.h"
#include "folder_tensors.h"
#include "published_model.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

double mb(uint64_t bytes) { return double(bytes) / 1e6; }

uint64_t peak_rss() {
  auto status = common::read_whole_file("/proc/self/status");
  return status.ok() ? common::proc_kib_field(*status, "VmHWM").value_or(0) : 0;
}

// From here on VmHWM counts from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

uint64_t folder_bytes(const fs::path& folder) {
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

uint64_t largest_tensor(const fs::path& folder) {
  const peer::FolderTensors tensors(folder);
  uint64_t largest = 0;
  for (const auto& [name, t] : tensors.all()) largest = std::max<uint64_t>(largest, t.data.size());
  return largest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fetch_forms_peak ORG/NAME\n");
    return 2;
  }
  const std::string repo = argv[1];
  auto fetched = real_model::fetch(repo, std::cerr, isatty(2) != 0);
  if (!fetched.ok()) {
    std::fprintf(stderr, "fetch_forms_peak: %s\n", fetched.error().message.c_str());
    return fetched.error().unserved_architecture ? 4 : 3;
  }
  try {
    const testkit::TempDir scratch("fetch-forms-peak");
    const uint64_t tensor = largest_tensor(*fetched);
    uint64_t peak = 0, largest_form = 0;
    const auto measure = [&](const char* form, auto write) {
      const fs::path out = scratch / form;
      reset_peak();
      const auto start = std::chrono::steady_clock::now();
      write(out);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const uint64_t form_peak = peak_rss();
      const uint64_t written = folder_bytes(out);
      peak = std::max(peak, form_peak);
      largest_form = std::max(largest_form, written);
      std::printf("fetch_forms_peak form=%s written_mb=%.0f seconds=%.1f peak_mb=%.0f\n", form, mb(written), seconds,
                  mb(form_peak));
      std::fflush(stdout);
    };
    // Each affine form goes once measured: only the bf16 one, their source, stays on disk.
    const auto measure_and_drop = [&](const char* form, auto write) {
      measure(form, write);
      fs::remove_all(scratch / form);
    };
    measure("bf16", [&](const fs::path& out) { real_model::write_bf16_form(*fetched, out); });
    const fs::path bf16 = scratch / "bf16";
    for (const real_model::AffineForm& f : real_model::kAffineForms)
      measure_and_drop(f.form, [&](const fs::path& out) {
        real_model::write_affine(bf16, out, f.bits, f.group_size, f.searched);
      });
    const uint64_t goal = largest_form * 6 / 5 + tensor;
    std::printf(
        "fetch_forms_peak model=%s peak_mb=%.0f largest_form_mb=%.0f largest_tensor_mb=%.0f goal_mb=%.0f "
        "within_goal=%s\n",
        repo.c_str(), mb(peak), mb(largest_form), mb(tensor), mb(goal), peak <= goal ? "yes" : "no");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fetch_forms_peak: %s\n", e.what());
    return 1;
  }
  return 0;
}
