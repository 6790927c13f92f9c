// The web tool's text extraction over a fetched page at the size cap: tags stripped, character
// references decoded, lines tidied, and the search result page's two expressions run over the
// whole page. Must stay linear: an 8 MiB page takes less than 2.2 times as long as a 4 MiB one.
// On a shared machine the wall time includes waiting for a core, so the thread's own CPU time
// is printed beside it (cpu_mb_s).
//   web extract bytes=4194304 ms=... mb_s=... cpu_ms=... cpu_mb_s=...

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <string>

#include "common/median_time.h"
#include "halyard/tools/web/page_text.h"
#include "halyard/tools/web/web_search.h"

namespace {

// A results page much like the lite search endpoint's: rows of links and snippets, with
// scripts, entities and blank lines between them.
std::string generatedPage(size_t bytes) {
  std::string page = "<html><head><style>td{padding:0}</style></head><body><table>\n";
  for (size_t i = 0; page.size() < bytes; ++i) {
    page += "<tr><td>" + std::to_string(i) + ".&nbsp;</td><td><a rel=\"nofollow\" href=\"https://site" +
            std::to_string(i % 97) + ".example/page?id=" + std::to_string(i) +
            "&amp;x=1\" class='result-link'>Result <b>title</b> &amp; more &#8212; " + std::to_string(i) +
            "</a></td></tr>\n  <tr><td>&nbsp;</td><td class='result-snippet'>A snippet with <b>bold</b> words, "
            "&quot;quotes&quot; &amp; an ellipsis&hellip; and &#x27;more&#x27;</td></tr>\n\n"
            "<script>var x = '<p>not text</p>';</script>\n   \t\n";
  }
  page.resize(bytes);
  return page;
}

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
  double previous = 0;
  for (size_t bytes : {size_t{4} << 20, size_t{8} << 20}) {
    std::string page = generatedPage(bytes);
    size_t kept = 0;
    std::vector<double> cpu;
    double seconds = bench::median_seconds(5, [&] {
      double start = threadSeconds();
      std::string text = halyard::WebSearch::tidyLines(halyard::WebSearch::decodeEntities(halyard::WebSearch::stripTags(page)));
      kept = text.size() + halyard::WebSearch::parseLiteResults(page).size();
      cpu.push_back(threadSeconds() - start);
    });
    std::sort(cpu.begin(), cpu.end());
    double cpuSeconds = cpu[cpu.size() / 2];
    std::printf("web extract bytes=%zu ms=%.1f mb_s=%.1f cpu_ms=%.1f cpu_mb_s=%.1f kept=%zu%s\n", bytes, seconds * 1e3,
                static_cast<double>(bytes) / seconds / 1e6, cpuSeconds * 1e3,
                static_cast<double>(bytes) / cpuSeconds / 1e6, kept,
                previous > 0 ? (" ratio_to_half=" + std::to_string(seconds / previous)).c_str() : "");
    previous = seconds;
  }
  return 0;
}
