// OCR helper benchmark: generated US Letter pages of text, read through quarry's client of the
// helper as a scan reads them. Prints the text-layer pages per second (one pdf-text run over a
// document) and the recognised pages per second (one ocr-pdf run at 300 dpi over pages that
// are only pictures of text). Each figure is the best of three runs.
//
//   ocr_bench [text_pages=200] [image_pages=6]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "quarry/extract/extract.h"
#include "quarry/sidecar/sidecar.h"
#include "testkit/documents.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A page of prose about as dense as a typed letter: 36 lines.
std::string page_text(int page) {
  static const char* kWords[] = {"garden", "invoice", "harbour", "meeting", "recipe", "council",
                                 "school", "doctor",  "travel",  "budget",  "lease",  "plumbing"};
  std::string text;
  for (int line = 0; line < 36; ++line) {
    text += "Line " + std::to_string(line + 1) + " of page " + std::to_string(page + 1) + ":";
    for (int w = 0; w < 7; ++w) text += std::string(" ") + kWords[(page * 7 + line * 3 + w) % 12];
    text += '\n';
  }
  return text;
}

template <class Run>
double best_seconds(Run run) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    if (!run()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int text_pages = argc > 1 ? std::atoi(argv[1]) : 200;
  const int image_pages = argc > 2 ? std::atoi(argv[2]) : 6;
  const fs::path dir = fs::temp_directory_path() / ("ocr-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<std::string> texts, scans;
  for (int i = 0; i < text_pages; ++i) texts.push_back(page_text(i));
  for (int i = 0; i < image_pages; ++i) scans.push_back(page_text(i));
  testkit::write_text_pdf(dir / "text.pdf", texts);
  testkit::write_scanned_pdf(dir / "scanned.pdf", scans, 200);

  auto sidecar = quarry::Sidecar::ensure(dir / "bin");
  if (!sidecar.ok()) {
    std::fprintf(stderr, "ocr_bench: %s\n", sidecar.error().display().c_str());
    return 1;
  }
  auto report_failure = [](const quarry::Error& error) {
    std::fprintf(stderr, "ocr_bench: %s\n", error.display().c_str());
    return false;
  };

  const double text_secs = best_seconds([&] {
    auto reply = sidecar->pdf_text(dir / "text.pdf");
    return reply.ok() ? reply->pages.size() == static_cast<size_t>(text_pages) : report_failure(reply.error());
  });
  std::vector<uint64_t> pages(static_cast<size_t>(image_pages));
  std::iota(pages.begin(), pages.end(), 0);
  const double image_secs = best_seconds([&] {
    auto reply = sidecar->ocr_pdf(dir / "scanned.pdf", pages, quarry::kOcrDpi);
    return reply.ok() ? reply->size() == pages.size() : report_failure(reply.error());
  });
  fs::remove_all(dir);
  if (text_secs < 0 || image_secs < 0) return 1;
  std::printf("ocr kind=text pages_per_s=%.1f\n", text_pages / text_secs);
  std::printf("ocr kind=image pages_per_s=%.2f\n", image_pages / image_secs);
  return 0;
}
