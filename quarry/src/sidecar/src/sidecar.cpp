/*
 * Turns each request into one run of the installed helper and its JSON reply into a typed result.
 * Both ways to get a Sidecar meet in ensure_with, which creates the folder, installs the program
 * and probes it before it builds the object, so the helper has answered once by then. The request
 * methods differ in verb, arguments and time limit and share run_helper, which words a failed
 * start, a failed run and an unreadable reply differently. A Sidecar holds only the path and the
 * limits, so nothing carries over from one request to the next.
 */
#include "quarry/sidecar/sidecar.h"

#include <system_error>

#include "common/atomic_file.h"
#include "common/child_process.h"
#include "common/json_record.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "quarry/core/os_error.h"
#include "quarry/core/sha256.h"
#include "quarry/core/text.h"

namespace common::json {

template <>
const Record<quarry::ProbeReply>& json_record<quarry::ProbeReply>() {
  // Built on the first call and then shared, as are the records below. A reply without a required
  // field fails to read, while a field not named here is ignored.
  static const auto record = Record<quarry::ProbeReply>("ProbeReply")
                                 .required("ok", &quarry::ProbeReply::ok)
                                 .required("version", &quarry::ProbeReply::version);
  return record;
}

template <>
const Record<quarry::TextPage>& json_record<quarry::TextPage>() {
  static const auto record = Record<quarry::TextPage>("TextPage")
                                 .required("index", &quarry::TextPage::index)
                                 .required("text", &quarry::TextPage::text);
  return record;
}

template <>
const Record<quarry::TextReply>& json_record<quarry::TextReply>() {
  // Nothing compares pageCount with the number of entries in pages, so a reply may count 2 pages
  // and list one.
  static const auto record = Record<quarry::TextReply>("TextReply")
                                 .required("pageCount", &quarry::TextReply::page_count)
                                 .required("pages", &quarry::TextReply::pages);
  return record;
}

template <>
const Record<quarry::OcrPage>& json_record<quarry::OcrPage>() {
  static const auto record = Record<quarry::OcrPage>("OcrPage")
                                 .required("index", &quarry::OcrPage::index)
                                 .required("text", &quarry::OcrPage::text)
                                 .required("confidence", &quarry::OcrPage::confidence);
  return record;
}

template <>
const Record<quarry::OcrReply>& json_record<quarry::OcrReply>() {
  static const auto record = Record<quarry::OcrReply>("OcrReply").required("pages", &quarry::OcrReply::pages);
  return record;
}

template <>
const Record<quarry::RenderPage>& json_record<quarry::RenderPage>() {
  // The picture stays base64 text; it is not decoded here.
  static const auto record = Record<quarry::RenderPage>("RenderPage")
                                 .required("index", &quarry::RenderPage::index)
                                 .required("pngBase64", &quarry::RenderPage::png_base64);
  return record;
}

template <>
const Record<quarry::RenderReply>& json_record<quarry::RenderReply>() {
  static const auto record =
      Record<quarry::RenderReply>("RenderReply").required("pages", &quarry::RenderReply::pages);
  return record;
}

}  // namespace common::json

namespace quarry {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kProgramName = "ocr-helper";

// Whole seconds are shown as seconds and the rest as milliseconds: 60000 gives "60 s", 400 gives
// "400 ms".
std::string duration_text(milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Why a run that did not succeed failed, as the helper or the system tells it.
std::string failure_detail(const common::ChildRun& run, milliseconds limit, size_t max_reply) {
  // A run stopped at a limit is explained from that limit, whatever the helper wrote to its error
  // output. The other endings leave the switch and are explained by that output.
  switch (run.ending) {
    case common::ChildEnding::TimedOut:
      return "no reply within " + duration_text(limit) + "; the helper was stopped";
    case common::ChildEnding::OutputTooLarge:
      // Shifting by 20 turns bytes into whole MiB: 64 << 20 gives 64.
      return "reply larger than " + std::to_string(max_reply >> 20) + " MiB; the helper was stopped";
    case common::ChildEnding::Exited:
    case common::ChildEnding::Signalled:
    case common::ChildEnding::Stopped:
      break;
  }
  // The error output can hold arbitrary bytes, so it is made valid UTF-8 before it becomes part of
  // a message, and trimming drops its final newline.
  std::string err(text::trim(common::utf8_lossy(run.err)));
  // The helper's own words win; the signal number is used only when it left none.
  if (err.empty() && run.ending == common::ChildEnding::Signalled)
    err = "killed by signal " + std::to_string(run.signal);
  return err;
}

// Runs the helper with the verb and its arguments and reads its reply.
template <class Reply>
Result<Reply> run_helper(const fs::path& program, const std::vector<std::string>& args, milliseconds limit,
                         size_t max_reply) {
  // args must not be empty: its first entry is the verb, which also names the request in the
  // errors below.
  const std::string& verb = args.front();
  common::ChildOptions options;
  options.time_limit = limit;
  options.max_stdout = max_reply;
  auto child = common::run_child(program, args, options);
  if (!child.ok())
    return common::fail(Error(os_error_text(child.error().value())).context("could not run " + program.string()));
  // Checked before the reply is parsed, so a helper that prints valid JSON and then exits with
  // status 1 still fails, with its own complaint as the reason.
  if (!child->succeeded())
    return common::fail(Error("ocr-helper " + verb + " failed: " + failure_detail(*child, limit, max_reply)));
  auto reply = common::json::read_json<Reply>(child->out);
  if (!reply.ok())
    return common::fail(
        Error(reply.error().text_with_path()).context("ocr-helper " + verb + " returned unexpected JSON"));
  // Moved out because a reply can hold megabytes of text or pictures.
  return std::move(*reply);
}

// Joins the numbers in the caller's order and keeps duplicates: {3, 0, 12} gives "3,0,12".
std::string page_list(std::span<const uint64_t> pages) {
  std::string out;
  for (uint64_t page : pages) {
    if (!out.empty()) out += ',';
    out += std::to_string(page);
  }
  return out;
}

// With the default limits, 3 pages get 60 s + 3 × 30 s = 150 s for the whole run. The count is
// made signed before it meets the signed duration.
milliseconds page_limit(const SidecarLimits& limits, size_t pages) {
  return limits.base + limits.per_page * static_cast<int64_t>(pages);
}

// The carried bytes cannot change while quarry runs, so they are hashed once, on first use.
const std::string& carried_digest() {
  static const std::string digest = sha256_hex(carried_helper_program());
  return digest;
}

Result<void> install(const fs::path& file, std::string_view program, const std::string& digest) {
  auto installed = common::read_whole_file(file);
  // A file that cannot be read counts as different, so a first install and a repair both go on to
  // the write below.
  if (installed.ok() && sha256_hex(*installed) == digest) return {};
  // Written beside the old file and renamed over it: a helper that another quarry process
  // starts meanwhile is the old one or the new one, never a half-written file.
  auto written = common::write_file_atomic(file, program, {.mode = 0755});
  if (!written.ok()) {
    const std::string cause = os_error_text(written.error().code.value());
    // The failed step picks the wording: at "rename" the new file was already written and only
    // taking the old one's place failed. The string_view makes this a comparison of characters.
    const bool replacing = std::string_view(written.error().step) == "rename";
    return common::fail(Error(cause).context((replacing ? "could not replace " : "could not write ") + file.string()));
  }
  return {};
}

// Sidecar's constructor is private, so this free function cannot call it. The member functions
// pass in `make`, a lambda that has their access.
Result<Sidecar> ensure_with(const fs::path& dir, std::string_view program, const std::string& digest,
                            const SidecarLimits& limits, auto make) {
  std::error_code ec;
  // Creates missing parents too, and a folder that is already there is no error.
  fs::create_directories(dir, ec);
  if (ec) return common::fail(Error(os_error_text(ec.value())).context("could not create " + dir.string()));
  const fs::path file = dir / kProgramName;
  TRY_VOID(install(file, program, digest));
  // Runs even when install found the file unchanged, since matching contents do not show that the
  // program can start on this machine.
  const auto probe = TRY(run_helper<ProbeReply>(file, {"probe"}, limits.base, limits.max_reply_bytes));
  // The run and its JSON can be in order while the answer itself is no.
  if (!probe.ok) return common::fail(Error("OCR sidecar probe reported not-ok"));
  return make(file);
}

}  // namespace

Result<Sidecar> Sidecar::ensure(const fs::path& dir) {
  const SidecarLimits limits;
  // The lambda refers to the local limits, which works because ensure_with calls it before
  // returning and Sidecar keeps its own copy.
  return ensure_with(dir, carried_helper_program(), carried_digest(), limits,
                     [&](fs::path file) { return Sidecar(std::move(file), limits); });
}

Result<Sidecar> Sidecar::ensure_program(const fs::path& dir, std::string_view program, const SidecarLimits& limits) {
  // Hashed on each call, as each caller may bring a different program.
  return ensure_with(dir, program, sha256_hex(program), limits,
                     [&](fs::path file) { return Sidecar(std::move(file), limits); });
}

Result<TextReply> Sidecar::pdf_text(const fs::path& pdf) const {
  // The number of pages is known only from the reply, so the limit cannot depend on it; the
  // default is 5 × 60 s = 300 s.
  return run_helper<TextReply>(path_, {"pdf-text", pdf.string()}, 5 * limits_.base, limits_.max_reply_bytes);
}

Result<std::vector<OcrPage>> Sidecar::ocr_pdf(const fs::path& pdf, std::span<const uint64_t> pages, uint32_t dpi) const {
  // Without this return the helper would be started with an empty string as its page list.
  if (pages.empty()) return std::vector<OcrPage>{};
  auto reply = TRY(run_helper<OcrReply>(path_, {"ocr-pdf", pdf.string(), page_list(pages), std::to_string(dpi)},
                                        page_limit(limits_, pages.size()), limits_.max_reply_bytes));
  // Handed on as the helper sent them, without a check against the pages asked for. Callers should
  // match by index, not by position.
  return std::move(reply.pages);
}

Result<OcrPage> Sidecar::ocr_image(const fs::path& image) const {
  auto reply =
      TRY(run_helper<OcrReply>(path_, {"ocr-image", image.string()}, 2 * limits_.base, limits_.max_reply_bytes));
  // An empty list is valid JSON for this reply, so it has to be caught here; back() on an empty
  // vector is undefined.
  if (reply.pages.empty()) return common::fail(Error("sidecar returned no page for the image"));
  return std::move(reply.pages.back());
}

Result<std::vector<RenderPage>> Sidecar::render_pdf(const fs::path& pdf, std::span<const uint64_t> pages,
                                                    uint32_t dpi) const {
  // As in ocr_pdf, an empty request is answered without a process.
  if (pages.empty()) return std::vector<RenderPage>{};
  auto reply = TRY(run_helper<RenderReply>(path_, {"render-pdf", pdf.string(), page_list(pages), std::to_string(dpi)},
                                           page_limit(limits_, pages.size()), limits_.max_reply_bytes));
  return std::move(reply.pages);
}

Result<RenderPage> Sidecar::render_image(const fs::path& image) const {
  auto reply = TRY(
      run_helper<RenderReply>(path_, {"render-image", image.string()}, 2 * limits_.base, limits_.max_reply_bytes));
  // Must come before back(), as in ocr_image.
  if (reply.pages.empty()) return common::fail(Error("sidecar returned no rendered image"));
  return std::move(reply.pages.back());
}

}  // namespace quarry
