// A child program for the launcher tests. Its arguments are a little script of steps, run in order:
//   args              print argv[0], then every argument after "args", one per line; stop
//   out TEXT          TEXT and a newline on standard output (err TEXT: on standard error)
//   outraw TEXT       TEXT without a newline (errraw TEXT: on standard error)
//   flood N           N bytes of numbered 100-byte lines on each stream, alternating in chunks
//   sleep MS          sleep
//   exit CODE         exit with CODE
//   signal N          raise signal N with its default action
//   fds               print every open descriptor above 2, one per line
//   env NAME          print the variable's value, or "<unset>"
//   cat               copy standard input to standard output until its end
//   onterm CODE       from now on, exit with CODE when SIGTERM comes; "onterm ignore": never end by it
// Without an exit step the program exits with 0.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t term_code = 0;

void exit_on_term(int) { ::_exit(term_code); }

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      std::perror("write");
      std::exit(90);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Line i is its number, padded with '.', 99 bytes and the newline.
std::string numbered_line(long i) {
  std::string line = std::to_string(i);
  line.resize(99, '.');
  line += '\n';
  return line;
}

void flood(long bytes) {
  constexpr long kChunkLines = 200;  // about 20 KB, well under a pipe's 64 KB
  long lines = bytes / 100;
  for (long first = 0; first < lines; first += kChunkLines) {
    for (int fd : {1, 2}) {
      std::string chunk;
      for (long i = first; i < first + kChunkLines && i < lines; ++i)
        chunk += numbered_line(i);
      write_all(fd, chunk);
    }
  }
}

void list_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) std::exit(91);
  const int own = ::dirfd(dir);
  std::string text;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) text += std::to_string(fd) + "\n";
  }
  ::closedir(dir);
  write_all(1, text);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    auto operand = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "test_child: %s needs an operand\n", step.c_str());
        std::exit(92);
      }
      return argv[++i];
    };
    if (step == "args") {
      std::string text = std::string(argv[0]) + "\n";
      for (int k = i + 1; k < argc; ++k)
        text += std::string(argv[k]) + "\n";
      write_all(1, text);
      return 0;
    } else if (step == "out") {
      write_all(1, operand() + "\n");
    } else if (step == "err") {
      write_all(2, operand() + "\n");
    } else if (step == "outraw") {
      write_all(1, operand());
    } else if (step == "errraw") {
      write_all(2, operand());
    } else if (step == "flood") {
      flood(std::atol(operand().c_str()));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(operand().c_str())));
    } else if (step == "exit") {
      return std::atoi(operand().c_str());
    } else if (step == "signal") {
      int sig = std::atoi(operand().c_str());
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      return 93;  // the signal was blocked or ignored after all
    } else if (step == "fds") {
      list_fds();
    } else if (step == "env") {
      const char* value = std::getenv(operand().c_str());
      write_all(1, std::string(value ? value : "<unset>") + "\n");
    } else if (step == "onterm") {
      const std::string how = operand();
      if (how == "ignore") {
        ::signal(SIGTERM, SIG_IGN);
      } else {
        term_code = std::atoi(how.c_str());
        ::signal(SIGTERM, exit_on_term);
      }
    } else if (step == "cat") {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        write_all(1, std::string(buffer, static_cast<std::size_t>(n)));
      }
    } else {
      std::fprintf(stderr, "test_child: unknown step %s\n", step.c_str());
      return 94;
    }
  }
  return 0;
}
