/*
 * Answers one command line with one JSON reply or one error message. run passes the arguments to
 * answer, which finds the command in a table, checks the argument count and calls its handler.
 * Handlers reach files, pictures and recognition only through Platform, and return a Step that
 * holds either the reply or a message. TRY hands a failure straight up to run, which alone turns
 * the result into output text and exit status.
 */
#include "ocr_helper/core.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/json_write.h"
#include "common/result.h"

namespace ocr_helper {
namespace {

using Json = nlohmann::ordered_json;
// A reply, or the message the run fails with.
template <class T>
using Step = common::Result<T, std::string>;

// Only builds the failure value and ends nothing, so callers have to return it.
common::Unexpected<std::string> die(std::string message) { return common::fail(std::move(message)); }

constexpr std::string_view kGeneralUsage = "usage: ocr-helper <probe|pdf-text|ocr-pdf|ocr-image> ...";
// Recognition needs at least 72 dpi while rendering accepts 36; both stop at 600.
constexpr double kOcrDpiLow = 72, kRenderDpiLow = 36, kDpiHigh = 600;

Step<std::unique_ptr<PdfDocument>> open_pdf(Platform& platform, const std::string& path) {
  auto doc = platform.open_pdf(path);
  if (!doc) return die("could not open PDF " + path);
  // Checked here so that no handler asks a locked document for its pages.
  if (doc->locked()) return die("PDF " + path + " is password-protected");
  return doc;
}

Step<double> resolution(std::string_view text, double low) {
  auto dpi = parse_dpi(text, low, kDpiHigh);
  // The upper bound is spelled out in the message, so it has to change together with kDpiHigh.
  if (!dpi) return die("dpi must be between " + std::to_string(static_cast<int>(low)) + " and 600");
  return *dpi;
}

// The page drawn at the resolution: its media box scaled from points to pixels.
Step<Bitmap> render_page(PdfPage& page, double dpi, RasterUse use) {
  const PageSize box = page.media_box();
  double width = box.width * dpi / kPointsPerInch, height = box.height * dpi / kPointsPerInch;
  if (width * height > static_cast<double>(kMaxPixels)) {
    // Both sides shrink by the square root of the excess, which keeps the proportions and brings
    // the area down to the limit. A page of 1440 by 1440 points at 600 dpi would be 12000 by
    // 12000, or 144 million pixels; the factor is about 0.589, giving about 7071 by 7071.
    const double shrink = std::sqrt(static_cast<double>(kMaxPixels) / (width * height));
    width *= shrink;
    height *= shrink;
  }
  auto bitmap = page.rasterize(width, height, use);
  if (!bitmap) return die("could not rasterize a PDF page");
  // Moved out of the optional, as returning it plainly would copy all the pixels.
  return std::move(*bitmap);
}

Step<Json> recognize(Platform& platform, const Bitmap& bitmap, long long index) {
  auto result = platform.recognize(bitmap);
  if (auto* failure = std::get_if<RecognitionFailure>(&result))
    return die("vision request failed: " + failure->description);
  const auto& lines = std::get<std::vector<RecognizedLine>>(result);
  std::string text;
  double sum = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text += '\n';
    text += lines[i].text;
    sum += static_cast<double>(lines[i].confidence);
  }
  // A plain mean over the lines, whatever their length: 0.9 and 0.7 give 0.8. Without lines it is
  // 0, since dividing by zero would give NaN and run would refuse the whole reply.
  const double confidence = lines.empty() ? 0.0 : sum / static_cast<double>(lines.size());
  return Json{{"index", index}, {"text", std::move(text)}, {"confidence", confidence}};
}

// A picture for a reader: at most kMaxEdge pixels on its longer side, as base64 PNG.
Step<std::string> png_base64(Platform& platform, const Bitmap& bitmap) {
  const auto [width, height] = downscaled_size(bitmap.width, bitmap.height);
  std::optional<Bitmap> scaled;
  if (width != bitmap.width || height != bitmap.height) {
    // A very narrow picture can lose its short side: 2 by 4000 scales by 0.392, and 0.784 is cut
    // to 0. Platform::scale requires both sides above 0.
    if (width <= 0 || height <= 0) return die("could not create a drawing context");
    scaled = platform.scale(bitmap, width, height);
    if (!scaled) return die("could not downscale image");
  }
  // A picture that already fits is encoded directly, without a copy.
  auto png = platform.png(scaled ? *scaled : bitmap);
  if (!png) return die("could not encode PNG");
  return common::base64_encode(*png);
}

Step<Bitmap> load_image(Platform& platform, const std::string& path) {
  if (auto size = platform.image_size(path)) {
    // Each side is widened to 64 bits before multiplying, because 100000 by 100000 does not fit in
    // an int. Negative sides count as 0.
    const auto pixels = static_cast<uint64_t>(std::max(size->first, 0)) * static_cast<uint64_t>(std::max(size->second, 0));
    if (pixels > kMaxPixels)
      return die("image " + path + " is " + std::to_string(size->first) + "x" + std::to_string(size->second) +
                 " pixels; pictures above " + std::to_string(kMaxPixels / 1'000'000) +
                 " million pixels are not read");
  }
  auto bitmap = platform.load_image(path);
  if (!bitmap || bitmap->width <= 0 || bitmap->height <= 0) return die("could not load image " + path);
  return std::move(*bitmap);
}

using Args = std::span<const std::string>;

// Uses neither the platform nor its arguments, so it answers without opening a file.
Step<Json> probe(Platform&, Args) { return Json{{"ok", true}, {"version", kProbeVersion}}; }

Step<Json> pdf_text(Platform& platform, Args args) {
  auto doc = TRY(open_pdf(platform, args[0]));
  const int count = std::max(doc->page_count(), 0);
  Json pages = Json::array();
  for (int i = 0; i < count; ++i) {
    std::string text;
    // A page that cannot be read, or has no text layer, still gets an entry with empty text. The
    // list therefore has pageCount entries, and entry i is page i.
    if (auto page = doc->page(i)) text = page->text().value_or("");
    pages.push_back(Json{{"index", i}, {"text", std::move(text)}});
  }
  return Json{{"pageCount", count}, {"pages", std::move(pages)}};
}

// The checks of ocr-pdf and render-pdf, in their order: the document, then the resolution.
struct PageRequest {
  std::unique_ptr<PdfDocument> doc;
  std::vector<long long> pages;
  double dpi = 0;
  int count = 0;

  // None for a number outside the document or a page that cannot be read.
  std::unique_ptr<PdfPage> page(long long p) const {
    // The range is checked on the wide number before it is narrowed. Otherwise 4294967296 would
    // turn into page 0.
    return p >= 0 && p < count ? doc->page(static_cast<int>(p)) : nullptr;
  }
};

// The order decides which message the user sees when several things are wrong: a bad document is
// reported before a bad resolution. The page list itself cannot fail, as parse_pages drops what it
// cannot read.
Step<PageRequest> page_request(Platform& platform, Args args, double low_dpi) {
  PageRequest request;
  request.doc = TRY(open_pdf(platform, args[0]));
  request.pages = parse_pages(args[1]);
  request.dpi = TRY(resolution(args[2], low_dpi));
  request.count = std::max(request.doc->page_count(), 0);
  return request;
}

Step<Json> ocr_pdf(Platform& platform, Args args) {
  const PageRequest request = TRY(page_request(platform, args, kOcrDpiLow));
  Json out = Json::array();
  for (long long p : request.pages) {
    auto page = request.page(p);
    // One page that is not available fails the whole command, and the pages already recognised are
    // discarded. render_pdf skips such a page instead.
    if (!page)
      return die("page " + std::to_string(p) + " out of range (document has " + std::to_string(request.count) + ")");
    const Bitmap bitmap = TRY(render_page(*page, request.dpi, RasterUse::Recognition));
    out.push_back(TRY(recognize(platform, bitmap, p)));
  }
  return Json{{"pages", std::move(out)}};
}

Step<Json> render_pdf(Platform& platform, Args args) {
  const PageRequest request = TRY(page_request(platform, args, kRenderDpiLow));
  Json out = Json::array();
  for (long long p : request.pages) {
    auto page = request.page(p);
    // The reply can be shorter than the request, so a reader has to match pages by their index
    // field and not by position.
    if (!page) continue;
    // The bitmap lives for one pass of the loop, so full-size rasters of several pages are not
    // held at once.
    const Bitmap bitmap = TRY(render_page(*page, request.dpi, RasterUse::Picture));
    std::string png = TRY(png_base64(platform, bitmap));
    out.push_back(Json{{"index", p}, {"pngBase64", std::move(png)}});
  }
  return Json{{"pages", std::move(out)}};
}

// A picture is answered in the same form as a PDF, as a list holding one page with index 0.
Step<Json> render_image(Platform& platform, Args args) {
  const Bitmap bitmap = TRY(load_image(platform, args[0]));
  std::string png = TRY(png_base64(platform, bitmap));
  Json page{{"index", 0}, {"pngBase64", std::move(png)}};
  return Json{{"pages", Json::array({std::move(page)})}};
}

Step<Json> ocr_image(Platform& platform, Args args) {
  const Bitmap bitmap = TRY(load_image(platform, args[0]));
  Json page = TRY(recognize(platform, bitmap, 0));
  return Json{{"pages", Json::array({std::move(page)})}};
}

// The argument count is a promise to the handler: answer checks it first, so handlers read args[0]
// to args[2] without looking at the size.
struct Verb {
  std::string_view name;
  int arguments;  // -1: any number, ignored
  std::string_view usage;
  Step<Json> (*answer)(Platform&, Args);
};

// Matched in this order.
constexpr std::array kVerbs = {
    Verb{"probe", -1, "", probe},
    Verb{"pdf-text", 1, "usage: ocr-helper pdf-text <path>", pdf_text},
    Verb{"ocr-pdf", 3, "usage: ocr-helper ocr-pdf <path> <pages-csv> <dpi>", ocr_pdf},
    Verb{"render-pdf", 3, "usage: ocr-helper render-pdf <path> <pages-csv> <dpi>", render_pdf},
    Verb{"render-image", 1, "usage: ocr-helper render-image <path>", render_image},
    Verb{"ocr-image", 1, "usage: ocr-helper ocr-image <path>", ocr_image},
};

Step<Json> answer(Args args, Platform& platform) {
  if (args.empty()) return die(std::string(kGeneralUsage));
  for (const Verb& verb : kVerbs) {
    if (args[0] != verb.name) continue;
    const Args rest = args.subspan(1);
    // The count leaves out the command's name: "ocr-pdf a.pdf 0" has two arguments where three are
    // needed and gets that command's usage line. A count of -1 skips the check.
    if (verb.arguments >= 0 && rest.size() != static_cast<size_t>(verb.arguments)) return die(std::string(verb.usage));
    return verb.answer(platform, rest);
  }
  return die("unknown command " + args[0]);
}

// JSON has no way to write NaN or infinity, so run uses this to refuse a reply with such a number
// anywhere in it. Arrays and objects are searched recursively; values other than floating-point
// numbers pass.
bool all_finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured())
    return std::all_of(value.begin(), value.end(), [](const Json& item) { return all_finite(item); });
  return true;
}

}  // namespace

std::vector<long long> parse_pages(std::string_view csv) {
  std::vector<long long> pages;
  size_t start = 0;
  // The comparison includes the end so that a last piece without a comma after it is handled like
  // the others. For "1,+3" the first piece ends at 1 and the next starts at 2; no comma follows,
  // so it ends at 4, and start becomes 5, which stops the loop.
  while (start <= csv.size()) {
    const size_t comma = std::min(csv.find(',', start), csv.size());
    std::string_view piece = csv.substr(start, comma - start);
    start = comma + 1;
    std::string_view digits = piece;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // from_chars accepts a minus sign but no plus sign, so the plus is removed first. Negative
    // numbers are kept here and turned away later by PageRequest::page.
    if (piece[0] == '+') piece.remove_prefix(1);
    long long value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A number too large for long long is reported as an error and dropped like any other
    // unreadable piece.
    if (error == std::errc() && end == piece.data() + piece.size()) pages.push_back(value);
  }
  return pages;
}

std::optional<double> parse_dpi(std::string_view text, double low, double high) {
  // A plus sign is dropped only when no second sign follows: "+150" becomes 150, while "+-150"
  // stays whole and is refused below.
  if (!text.empty() && text[0] == '+' && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text, so "150dpi" is refused rather than read as 150.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Written as a negated test because every comparison with NaN is false, which makes NaN fail
  // here too.
  if (!(value >= low && value <= high)) return std::nullopt;
  return value;
}

std::pair<int, int> downscaled_size(int width, int height) {
  const int longer = std::max(width, height);
  if (longer <= kMaxEdge) return {width, height};
  const double scale = static_cast<double>(kMaxEdge) / static_cast<double>(longer);
  // Fractions are cut off, not rounded: 3136 by 1000 scales by 0.5 to 1568 by 500. The shorter
  // side can reach 0, which png_base64 checks for.
  return {static_cast<int>(scale * width), static_cast<int>(scale * height)};
}

Outcome run(std::span<const std::string> args, Platform& platform) {
  auto reply = answer(args, platform);
  // Checked before anything is written, so a reply that cannot be expressed becomes an ordinary
  // failure with status 1 and an empty standard output.
  if (reply.ok() && !all_finite(*reply)) reply = die("could not encode reply");
  if (!reply.ok()) return Outcome{1, "", reply.error() + "\n"};
  return Outcome{0, common::json::dump(*reply) + "\n", ""};
}

}  // namespace ocr_helper
