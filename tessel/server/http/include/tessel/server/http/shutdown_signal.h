#pragma once
// The stop trigger of the server: SIGINT or SIGTERM (or trigger(), for the serve command's own
// reasons and for tests). While an instance lives it owns the process's handlers of the two
// signals; the previous handlers come back when it goes.

#include <atomic>
#include <string>

namespace tessel::server {

class ShutdownSignal {
 public:
  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Blocks until a signal (or trigger()) arrives, then logs which one.
  void wait();
  void trigger();

 private:
  int fd_ = -1;
  bool term_installed_ = false;
};

}  // namespace tessel::server
