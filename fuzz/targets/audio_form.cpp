// A transcription request's form: the first line is the Content-Type value, the rest the body.
// Whatever the bytes, the reader's parts lie inside the body, and a form it accepts keeps its
// rules (a file that is not empty, a finite temperature in [0, 1]).

#include <cmath>
#include <cstdint>
#include <string_view>

#include "common/log.h"
#include "tessel/server/audio/audio_form.h"
#include "tessel/server/audio/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    common::set_min_log_level(common::LogLevel::Error);
    return true;
  }();
  (void)quiet;
  using namespace tessel::server::audio;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const auto boundary = form_boundary(input.substr(0, eol));
  if (!boundary) return 0;
  const std::string_view body = input.substr(eol + 1);
  const auto parts = parse_form_parts(body, *boundary);
  if (!parts) return 0;
  for (const FormPart& part : *parts)
    if (part.content.data() < body.data() || part.content.data() + part.content.size() > body.data() + body.size())
      __builtin_trap();
  const auto form = read_audio_form(*parts);
  if (form.ok() && (form->file.empty() || !std::isfinite(form->temperature) || form->temperature < 0.0f ||
                    form->temperature > 1.0f))
    __builtin_trap();
  return 0;
}
