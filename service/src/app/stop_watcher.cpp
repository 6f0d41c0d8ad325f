#include "app/stop_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestro::service {

StopWatcher::StopWatcher(const sigset_t& signals)
    : signal_fd_(::signalfd(-1, &signals, SFD_CLOEXEC)), done_fd_(::eventfd(0, EFD_CLOEXEC)) {}

StopWatcher::~StopWatcher() {
  finish();
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (done_fd_ >= 0) ::close(done_fd_);
}

void StopWatcher::start(std::function<void()> stop) {
  // Started by the shell, the service's standard input is a pipe that the shell holds for as
  // long as it lives. When it closes, the shell is gone (ended or crashed), and a service
  // nobody can reach any more must not linger with its port and token.
  struct stat in_stat {};
  const bool watch_stdin = ::fstat(0, &in_stat) == 0 && S_ISFIFO(in_stat.st_mode);
  thread_ = std::thread([this, stop = std::move(stop), watch_stdin] {
    bool stdin_open = watch_stdin;
    while (true) {
      pollfd fds[3] = {{done_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      bool end = false;
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info{};
        end = ::read(signal_fd_, &info, sizeof info) > 0;
      }
      if (fds[2].revents) {
        char buffer[256];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
          stdin_open = false;
          end = true;
        }
      }
      if (end) stop();
    }
  });
}

void StopWatcher::finish() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  const ssize_t ignored = ::write(done_fd_, &one, sizeof one);
  (void)ignored;
  thread_.join();
}

}  // namespace kestro::service
