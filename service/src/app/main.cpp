// kestro-api --port N --token T
// The backup service: serves the shell's page on 127.0.0.1:N, every request carrying
// the token T in the header X-Kestro-Auth.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"

namespace {

int usage_error(const std::string& message) {
  std::cerr << "kestro-api: " << message
            << "\nusage: kestro-api --port <1-65535> --token <letters and digits>\n";
  return 2;
}

}  // namespace

// The arguments, copied; the value of every "--token" is wiped from the process's argument
// memory, which any local user can read (/proc/PID/cmdline), as soon as it is copied.
std::vector<std::string> take_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    if (i > 1 && std::strcmp(argv[i - 1], "--token") == 0) {
      std::memset(argv[i], 0, std::strlen(argv[i]));
    }
  }
  return args;
}

// Ends the service on SIGTERM or SIGINT, and when the shell's pipe on standard input closes;
// finish() makes it return so that it is joined before the service goes away.
class StopWatcher {
 public:
  explicit StopWatcher(const sigset_t& signals)
      : signal_fd_(::signalfd(-1, &signals, SFD_CLOEXEC)), done_fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~StopWatcher() {
    finish();
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (done_fd_ >= 0) ::close(done_fd_);
  }

  void start(kestro::service::Service& service) {
    // Started by the shell, the service's standard input is a pipe that the shell holds for as
    // long as it lives. When it closes, the shell is gone (ended or crashed), and a service
    // nobody can reach any more must not linger with its port and token.
    struct stat in_stat {};
    const bool watch_stdin = ::fstat(0, &in_stat) == 0 && S_ISFIFO(in_stat.st_mode);
    thread_ = std::thread([this, &service, watch_stdin] {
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
        if (end) service.stop();
      }
    });
  }

  void finish() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    const ssize_t ignored = ::write(done_fd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
  }

 private:
  int signal_fd_;
  int done_fd_;
  std::thread thread_;
};

int main(int argc, char** argv) {
  const std::vector<std::string> args = take_arguments(argc, argv);
  std::optional<int> port;
  std::optional<std::string> token;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg != "--port" && arg != "--token") return usage_error("unknown argument \"" + arg + "\"");
    if (i + 1 >= args.size()) return usage_error(arg + " needs a value");
    const std::string value = args[++i];
    if (arg == "--port") {
      if (port) return usage_error("--port given twice");
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(value) < 1 || std::stoi(value) > 65535) {
        return usage_error("--port must be a number from 1 to 65535, not \"" + value + "\"");
      }
      port = std::stoi(value);
    } else {
      if (token) return usage_error("--token given twice");
      // The shell makes 32 letters and digits; anything shorter than 16 is no secret.
      const bool ok =
          value.size() >= 16 && value.size() <= 256 &&
          value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
              std::string::npos;
      if (!ok) return usage_error("--token must be 16 to 256 letters and digits");
      token = value;
    }
  }
  if (!port) return usage_error("--port is missing");
  if (!token) return usage_error("--token is missing");

  // File and table names are UTF-8 whatever locale the service was started in; the
  // archive writers convert names through the locale and lose them under plain "C".
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");

  // Every run works on a thread of its own, and glibc gives each new thread that allocates
  // a heap (arena) of its own that it seldom hands back: hundreds of runs would leave the
  // service many times its size. Two arenas serve the few threads that work at once.
  mallopt(M_ARENA_MAX, 2);
  // A fixed trim threshold: by default it rises with the largest block freed so far, and a
  // second arena's free top then stays resident (malloc_trim does not hand that top back), so
  // every kind of backup run once left another megabyte or two behind.
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);

  // SIGTERM and SIGINT end the service cleanly: they are taken by the stop watcher.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The shell reads standard error through a pipe; should it ever stop reading, log lines
  // are dropped rather than blocking the backups behind a full pipe.
  struct stat err_stat {};
  if (::fstat(2, &err_stat) == 0 && S_ISFIFO(err_stat.st_mode)) {
    ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK);
  }

  try {
    // The key is opened when a kept secret is first sealed or opened: at once when a kept
    // schedule holds one, else not until the user keeps a password.
    const kestro::userkey::DeferredProtector protector;
    kestro::service::Service service(*token, protector);
    if (!service.bind(*port)) {
      std::cerr << "kestro-api: cannot listen on 127.0.0.1:" << *port << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    StopWatcher watcher(signals);
    watcher.start(service);
    std::cout << "kestro-api listening on 127.0.0.1:" << *port << std::endl;
    service.serve();
    watcher.finish();
  } catch (const std::exception& e) {
    std::cerr << "kestro-api: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
