/*
 * Turns an error into a stream holding that one item, queued before the reader starts.
 */
#include "tessel/server/engine/generator.h"

namespace tessel::server::engine {

TokenStream error_stream(Error error) {
  auto [tx, rx] = async::make_channel<GenerationItem>(1);
  (void)tx.try_send(GenerationItem(std::move(error)));
  return std::move(rx);
}

}  // namespace tessel::server::engine
