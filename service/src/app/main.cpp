// kestro-api --port N --token T
// The backup service: serves the shell's page on 127.0.0.1:N, every request carrying
// the token T in the header X-Kestro-Auth.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <iostream>
#include <string>

#include "app/arguments.hpp"
#include "app/service.hpp"
#include "app/stop_watcher.hpp"

namespace {

int usage_error(const std::string& message) {
  std::cerr << "kestro-api: " << message
            << "\nusage: kestro-api --port <1-65535> --token <letters and digits>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestro::service;
  std::string error;
  const auto args = read_arguments(take_arguments(argc, argv), error);
  if (!args) return usage_error(error);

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
    Service service(args->token, protector);
    if (!service.bind(args->port)) {
      std::cerr << "kestro-api: cannot listen on 127.0.0.1:" << args->port << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
    StopWatcher watcher(signals);
    watcher.start([&service] { service.stop(); });
    std::cout << "kestro-api listening on 127.0.0.1:" << args->port << std::endl;
    service.serve();
    watcher.finish();
  } catch (const std::exception& e) {
    std::cerr << "kestro-api: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
