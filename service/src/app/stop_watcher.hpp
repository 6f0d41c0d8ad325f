// Ends the service on SIGTERM or SIGINT, and when the shell's pipe on standard input closes.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace kestro::service {

class StopWatcher {
 public:
  // `signals` must be blocked in every thread, so that only the watcher takes them.
  explicit StopWatcher(const sigset_t& signals);
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

  // Watches on a thread of its own, calling `stop` at each signal and when standard input,
  // if it is a pipe, closes.
  void start(std::function<void()> stop);
  // Makes the thread return and joins it, so that it is gone before what `stop` uses.
  void finish();

 private:
  int signal_fd_;
  int done_fd_;
  std::thread thread_;
};

}  // namespace kestro::service
