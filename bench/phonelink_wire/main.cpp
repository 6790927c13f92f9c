// The phone link's per-line costs: framing an 8 MiB line (a picture in a history) that arrives
// in 64 KiB reads, opening that line once sealed, and sealing one small event.
// Prints: phonelink wire framer_mb_per_s=… open_8mib_mb_per_s=… seal_small_per_s=…

#include <chrono>
#include <cstdio>
#include <string>

#include "halyard/phonelink/wire/line_framer.h"
#include "halyard/phonelink/wire/secure_channel.h"
#include "halyard/phonelink/wire/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  constexpr size_t kLine = 8u << 20;
  constexpr size_t kRead = 64u << 10;
  std::string line(kLine, 'A');
  line += '\n';

  // One framer for all rounds, as one connection receives line after line.
  halyard::wire::LineFramer framer;
  size_t framed = 0;
  const auto framerStart = Clock::now();
  for (int round = 0; round < 20; ++round) {
    for (size_t at = 0; at < line.size(); at += kRead)
      for (const auto& got : framer.feed(std::string_view(line).substr(at, kRead))) framed += got.size() + 1;
  }
  const double framerMbPerS = static_cast<double>(framed) / 1e6 / secondsSince(framerStart);

  halyard::crypto::Key32 key{};
  key[0] = 1;
  halyard::wire::SecureChannel sealer(key, halyard::wire::ChannelSide::phone);
  std::string plaintext(kLine, 'x');
  const std::string sealed = sealer.seal(plaintext).value();
  const std::string_view sealedLine(sealed.data(), sealed.size() - 1);
  size_t opened = 0;
  const auto openStart = Clock::now();
  for (int round = 0; round < 10; ++round) {
    halyard::wire::SecureChannel opener(key, halyard::wire::ChannelSide::mac);  // opens the first line only
    const auto got = opener.open(sealedLine);
    if (!got) {
      std::fprintf(stderr, "the sealed line did not open\n");
      return 1;
    }
    opened += got->size();
  }
  const double openMbPerS = static_cast<double>(opened) / 1e6 / secondsSince(openStart);

  const auto event = halyard::wire::Event{.kind = "token", .text = "Hello there"};
  constexpr int kSmall = 100000;
  size_t sealedBytes = 0;
  const auto sealStart = Clock::now();
  for (int i = 0; i < kSmall; ++i) sealedBytes += sealer.seal(event.toJson())->size();
  const double sealPerS = kSmall / secondsSince(sealStart);

  std::printf("phonelink wire framer_mb_per_s=%.0f open_8mib_mb_per_s=%.0f seal_small_per_s=%.0f\n", framerMbPerS,
              openMbPerS, sealPerS);
  return sealedBytes > 0 ? 0 : 1;
}
