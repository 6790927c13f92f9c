// Transcription quality and speed on published Whisper weights: tessel's Whisper, quarry's
// transcriber (whisper.cpp through quarry's own code) and whisper.cpp's own greedy decoding, on
// the same clips and the same weights. Prints, per clip, each side's word error rate and whether
// tessel's transcript has the same text tokens as whisper.cpp's; then the WER of each side over all clips, the
// share of clips with the same tokens, and the time tessel and whisper.cpp took for all clips
// (best of the runs) at the thread count asked for.
//
//   bench/speech_quality/make_clips.sh /tmp/clips
//   setup/convert_whisper.py openai/whisper-tiny --tessel /tmp/whisper-tiny --ggml /tmp/ggml-tiny.bin
//   speech_quality_bench /tmp/clips --tessel /tmp/whisper-tiny --ggml /tmp/ggml-tiny.bin [--threads 4] [--runs 2]
//
// whisper.cpp decodes as whisper-cli does with greedy sampling (-bs 1 -bo 1), in English,
// without its temperature fallback, so that both sides make the same greedy choice.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "quarry/transcribe/transcriber.h"
#include "tessel/audio/resample.h"
#include "tessel/audio/transcriber.h"
#include "tessel/audio/transcription.h"
#include "tessel/audio/wav.h"
#include "testkit/word_error.h"
#include "whisper.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One row of the clip list. The samples are already at 16 kHz, and the same buffer goes to both
// tessel and whisper.cpp; quarry is handed the file's path instead.
struct Clip {
  std::string file;
  std::string text;
  std::vector<float> samples;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sums edits and reference words over all clips, so the final rate weighs each clip by its length.
// One edit in 4 words and one in 16 give 2/20 = 10%, not the 15.6% mean of 25% and 6.25%.
struct Side {
  const char* name;
  size_t errors = 0, reference_words = 0;
  double seconds = 0;
  // Stays false for a side that could not be loaded, which keeps it out of the closing WER lines.
  bool ran = false;
  double wer() const { return reference_words ? 100.0 * double(errors) / double(reference_words) : 0.0; }
  // Adds to the running totals as well as returning this clip's own percentage, so it must be
  // called once per clip and side, not once per timed run. An empty reference returns 0 to avoid
  // dividing by zero.
  double add(const std::string& reference, const std::string& hypothesis) {
    const auto ref = testkit::spoken_words(reference);
    const size_t e = testkit::word_edits(ref, testkit::spoken_words(hypothesis));
    errors += e;
    reference_words += ref.size();
    return ref.empty() ? 0.0 : 100.0 * double(e) / double(ref.size());
  }
};

constexpr uint32_t kFirstSpecial = 50257;  // end of text; the ids below are text

struct Result {
  std::string text;
  std::vector<uint32_t> tokens;  // text tokens only
};

// The text tokens of a transcript, trimmed as both sides trim their segments.
std::vector<uint32_t> tokens_of(const tessel::audio::Transcriber& transcriber, std::string text) {
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::vector<uint32_t> out;
  // Exactly one leading space is put back after the trim, because the byte-pair encoding gives a
  // word different ids with and without a space before it. "  Good day " is encoded as " Good
  // day".
  auto ids = transcriber.tokenizer().encode(" " + text);
  // A text that cannot be encoded yields an empty list, which then matches only a whisper.cpp
  // result without text tokens.
  if (!ids.ok()) return out;
  for (uint32_t id : *ids)
    if (id < kFirstSpecial) out.push_back(id);
  return out;
}

// Copies text and ids out of the context before returning, since the next whisper_full call on it
// replaces its segments. A nonzero status becomes nullopt, which main treats as fatal.
std::optional<Result> run_whisper_cpp(whisper_context* ctx, const Clip& clip, int threads) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = threads;
  params.language = "en";
  params.greedy.best_of = 1;
  params.temperature_inc = 0.0f;
  // Printing from inside the library would mix with the report on stdout.
  params.print_progress = params.print_realtime = params.print_timestamps = params.print_special = false;
  if (whisper_full(ctx, params, clip.samples.data(), int(clip.samples.size())) != 0) return std::nullopt;
  Result out;
  for (int s = 0; s < whisper_full_n_segments(ctx); ++s) {
    out.text += whisper_full_get_segment_text(ctx, s);
    // A segment's tokens can include timestamps and other special ids; these are dropped so that
    // the list lines up with the one tokens_of builds from plain text.
    for (int t = 0; t < whisper_full_n_tokens(ctx, s); ++t) {
      const whisper_token id = whisper_full_get_token_id(ctx, s, t);
      if (id >= 0 && uint32_t(id) < kFirstSpecial) out.tokens.push_back(uint32_t(id));
    }
  }
  return out;
}

// Joins quarry's pages into one text without the bracketed prefix of each line, which would
// otherwise be scored as spoken words. "[stamp] good day" becomes "good day "; the added space
// keeps the last word of a line apart from the first of the next.
std::string strip_stamps(const std::vector<std::string>& pages) {
  std::string out;
  for (const auto& page : pages) {
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("[") && line.find("] ") != std::string::npos) line = line.substr(line.find("] ") + 2);
      out += line + " ";
    }
  }
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "speech_quality_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: speech_quality_bench CLIPS --tessel DIR --ggml FILE [--threads N] [--runs N]");
  const fs::path clips_dir = argv[1];
  fs::path tessel_dir, ggml_file;
  int threads = 4, runs = 2;
  // Options are read as flag and value pairs, the first pair being argv[2] and argv[3].
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--tessel") tessel_dir = argv[i + 1];
    else if (flag == "--ggml") ggml_file = argv[i + 1];
    else if (flag == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else return fail("unknown option " + flag);
  }
  if (tessel_dir.empty() || ggml_file.empty()) return fail("--tessel and --ggml are required");
  // Set ahead of the tessel calls below. whisper.cpp and quarry receive the same count through
  // their own parameters.
  setenv("TESSEL_CPU_THREADS", std::to_string(threads).c_str(), 1);

  std::vector<Clip> clips;
  std::ifstream list(clips_dir / "clips.tsv");
  for (std::string line; std::getline(list, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // Splits at the first tab only, so later tabs stay in the reference: for "a.wav", a tab and
    // "good day", tab is 5 and the text starts at 6.
    Clip clip{line.substr(0, tab), line.substr(tab + 1), {}};
    auto bytes = common::read_whole_file(clips_dir / clip.file);
    if (!bytes.ok()) return fail("cannot read " + clip.file);
    auto decoded = tessel::audio::WavDecoder().decode({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    if (!decoded.ok()) return fail(clip.file + ": " + decoded.error().display());
    // Decoding and resampling happen here, before any clock starts, so they are in neither side's
    // time.
    clip.samples = tessel::audio::resample_to_16k(decoded->samples, decoded->sample_rate);
    clips.push_back(std::move(clip));
  }
  if (clips.empty()) return fail("no clips in " + (clips_dir / "clips.tsv").string());

  // Left empty when the model, tokenizer or transcriber cannot be made; the run then goes on with
  // the other sides.
  std::optional<tessel::audio::Transcriber> tessel_side;
  {
    auto model = tessel::audio::WhisperModel::load(tessel_dir);
    auto tokenizer = tessel::audio::WhisperTokenizer::from_path(tessel_dir);
    if (!model.ok()) std::printf("tessel: not run: %s\n", model.error().display().c_str());
    else if (!tokenizer.ok()) std::printf("tessel: not run: %s\n", tokenizer.error().display().c_str());
    else {
      auto made = tessel::audio::Transcriber::create(std::make_shared<const tessel::audio::WhisperModel>(std::move(model).value()),
                                                     std::move(tokenizer).value());
      if (made.ok()) tessel_side.emplace(std::move(made).value());
      else std::printf("tessel: not run: %s\n", made.error().display().c_str());
    }
  }
  // Installed before the model is loaded, so that the loading messages are silenced too.
  whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context_params context_params = whisper_context_default_params();
  // Keeps whisper.cpp on the CPU, where the thread count applies.
  context_params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(ggml_file.c_str(), context_params);
  if (ctx == nullptr) return fail("whisper.cpp could not load " + ggml_file.string());
  quarry::transcribe::TranscriberOptions quarry_options;
  quarry_options.threads = threads;
  auto quarry_side = quarry::transcribe::Transcriber::open(ggml_file, quarry_options);
  if (!quarry_side.ok()) std::printf("quarry: not run: %s\n", quarry_side.error().display().c_str());

  Side tessel{"tessel"}, quarry{"quarry"}, peer{"whisper.cpp"};
  size_t same_tokens = 0;
  // The best time is kept per clip, then summed. Runs of 2.0 and 1.8 s on one clip and 3.0 and 3.3
  // s on another give 4.8 s. The 1e30 start is replaced by the first run.
  std::vector<double> tessel_best(clips.size(), 1e30), peer_best(clips.size(), 1e30);
  tessel::audio::TranscribeOptions options;
  options.language = "en";
  for (size_t c = 0; c < clips.size(); ++c) {
    const Clip& clip = clips[c];
    std::optional<Result> ours, theirs;
    // The count is at least 1, so theirs is set by the time it is dereferenced after the loop.
    for (int run = 0; run < runs; ++run) {
      auto start = Clock::now();
      theirs = run_whisper_cpp(ctx, clip, threads);
      peer_best[c] = std::min(peer_best[c], seconds_since(start));
      if (!theirs) return fail("whisper.cpp failed on " + clip.file);
      if (tessel_side) {
        start = Clock::now();
        auto transcribed = tessel_side->transcribe(clip.samples, options, tessel::audio::Device::Gpu);
        // The clock is read before tokens_of, so re-encoding the transcript does not count as
        // transcription time.
        tessel_best[c] = std::min(tessel_best[c], seconds_since(start));
        if (!transcribed.ok()) return fail("tessel failed on " + clip.file + ": " + transcribed.error().display());
        // tessel's transcript in its byte-pair encoding, set against whisper.cpp's greedy choices.
        ours = Result{transcribed->text, tokens_of(*tessel_side, transcribed->text)};
      }
    }
    std::string line = clip.file + ":";
    char figure[64];
    // Scoring uses the text of the last run.
    std::snprintf(figure, sizeof figure, " whisper.cpp %.1f", peer.add(clip.text, theirs->text));
    line += figure;
    peer.ran = true;
    if (ours) {
      tessel.ran = true;
      // Compares ids in order and in length, so transcripts with equal error rates can still
      // differ here.
      const bool same = ours->tokens == theirs->tokens;
      same_tokens += same ? 1 : 0;
      std::snprintf(figure, sizeof figure, " tessel %.1f%s", tessel.add(clip.text, ours->text),
                    same ? " (same tokens)" : " (tokens differ)");
      line += figure;
    }
    if (quarry_side.ok()) {
      // quarry runs once per clip and is scored but not timed.
      auto pages = (*quarry_side)->transcribe(clips_dir / clip.file);
      if (!pages.ok()) return fail("quarry failed on " + clip.file + ": " + pages.error().display());
      quarry.ran = true;
      std::snprintf(figure, sizeof figure, " quarry %.1f", quarry.add(clip.text, strip_stamps(*pages)));
      line += figure;
    }
    std::printf("%s\n", line.c_str());
    // The full texts are printed only when whisper.cpp's words differ from the reference or
    // tessel's tokens differ from whisper.cpp's; a quarry error alone does not trigger it.
    if (testkit::spoken_words(clip.text) != testkit::spoken_words(theirs->text) || (ours && ours->tokens != theirs->tokens)) {
      std::printf("  said:        %s\n  whisper.cpp: %s\n", clip.text.c_str(), theirs->text.c_str());
      if (ours) std::printf("  tessel:      %s\n", ours->text.c_str());
    }
  }
  for (const Side* side : {&tessel, &quarry, &peer})
    if (side->ran) std::printf("WER %-11s %.2f%% over %zu words\n", side->name, side->wer(), side->reference_words);
  if (tessel.ran) {
    // Dividing by all clips is right because a tessel failure on any clip ends the program
    // earlier.
    std::printf("same greedy tokens on %zu of %zu clips (%.0f%%)\n", same_tokens, clips.size(),
                100.0 * double(same_tokens) / double(clips.size()));
    double ours_s = 0, theirs_s = 0;
    for (size_t c = 0; c < clips.size(); ++c) ours_s += tessel_best[c], theirs_s += peer_best[c];
    // Above 1 means tessel was faster: 12 s against 8 s prints 1.50.
    std::printf("speed threads=%d tessel %.2f s whisper.cpp %.2f s ratio %.2f (whisper.cpp time / tessel time)\n",
                threads, ours_s, theirs_s, theirs_s / ours_s);
  } else {
    double theirs_s = 0;
    for (double s : peer_best) theirs_s += s;
    std::printf("speed threads=%d whisper.cpp %.2f s (tessel not run)\n", threads, theirs_s);
  }
  whisper_free(ctx);
  return 0;
}
