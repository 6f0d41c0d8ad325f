#include "backup/archive/seven_zip_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/errors.hpp"

extern char** environ;

namespace kestro::service {
namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw ArchiveError(std::string("cannot start 7z: ") + std::strerror(errno));
    }
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// The program's environment: the service's own, with a UTF-8 locale so that file names and
// the password are read as the UTF-8 they are.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LC_ALL=") || entry.starts_with("LANG=") || entry.starts_with("LC_CTYPE="))
      continue;
    env.emplace_back(entry);
  }
  env.emplace_back("LC_ALL=C.UTF-8");
  return env;
}

// The last percentage in the program's progress output ("  42% 1 + big.csv").
std::optional<int> last_percent(const std::string& text) {
  for (std::size_t at = text.rfind('%'); at != std::string::npos && at > 0; at = text.rfind('%', at - 1)) {
    std::size_t from = at;
    while (from > 0 && text[from - 1] >= '0' && text[from - 1] <= '9')
      --from;
    if (from < at && at - from <= 3) return std::atoi(text.substr(from, at - from).c_str());
    if (at == 0) break;
  }
  return std::nullopt;
}

// What the program said, for an error message: its lines without the progress updates.
std::string words_of(const std::string& output) {
  std::string out;
  for (char c : output) {
    if (c == '\b') continue;
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  std::string squeezed;
  for (char c : out) {
    if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ')) continue;
    squeezed += c;
  }
  while (!squeezed.empty() && squeezed.back() == ' ')
    squeezed.pop_back();
  if (squeezed.size() > 600) squeezed = "..." + squeezed.substr(squeezed.size() - 600);
  return squeezed;
}

}  // namespace

std::optional<fs::path> find_seven_zip_tool() {
  const char* path = std::getenv("PATH");
  const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const char* name : {"7z", "7za", "7zz"}) {  // p7zip's, and 7-Zip's own (Debian's 7zip)
    std::size_t start = 0;
    while (start <= dirs.size()) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string dir = dirs.substr(start, end - start);
      if (!dir.empty() && dir.front() == '/') {  // a relative PATH entry would depend on the folder
        const fs::path candidate = fs::path(dir) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}

bool seven_zip_tool_takes_password(const std::string& password) {
  return password.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool entries_fit_seven_zip_tool(const std::vector<ArchiveEntry>& entries) {
  if (entries.empty()) return false;
  const fs::path folder = entries.front().source.parent_path();
  for (const auto& e : entries) {
    if (e.source.parent_path() != folder || e.source.filename() != e.name || e.name.empty() ||
        e.name.find('/') != std::string::npos) {
      return false;
    }
  }
  return folder.is_absolute();
}

void write_7z_with_tool(const fs::path& tool, const fs::path& target,
                        const std::vector<ArchiveEntry>& entries, const std::string& password,
                        const std::atomic<bool>& stop, const std::function<void(double)>& progress) {
  if (!entries_fit_seven_zip_tool(entries))
    throw ArchiveError("cannot write the archive: unsuitable file list");
  if (!password.empty() && !seven_zip_tool_takes_password(password)) {
    throw ArchiveError("cannot write the archive: the password holds a line break");
  }
  if (fs::exists(target)) throw ArchiveError("cannot create " + target.string() + ": it exists already");

  // The program's own LZMA2 settings at level 5, on every core it can keep busy: smaller
  // chunks would use more cores but lose what lies further back than a chunk, and an operator
  // who picks 7-Zip wants the smallest archive. -spd: names are names, never wildcards; "--"
  // ends the switches, so no file name is read as one. The progress goes to standard output.
  std::vector<std::string> args = {tool.string(), "a",     "-t7z",  "-mx=5", "-mmt=on",
                                   "-spd",        "-bsp1", "-bso0", "-bse1", "-y"};
  if (!password.empty()) {
    args.push_back("-p");  // without a value: the program asks, and reads the answer from stdin
    args.push_back("-mhe=on");
  }
  args.push_back("--");
  args.push_back(target.string());
  for (const auto& e : entries)
    args.push_back(e.name);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe input, output;
  const std::string folder = entries.front().source.parent_path().string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read, 0);
  posix_spawn_file_actions_adddup2(&actions, output.write, 1);
  posix_spawn_file_actions_adddup2(&actions, output.write, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: no controlling terminal, so the password is read from the pipe and
  // never from a terminal the service may have been started from.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw ArchiveError("cannot start " + tool.string() + ": " + std::strerror(rc));
  input.close_read();
  output.close_write();

  if (!password.empty()) {
    const std::string line = password + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(input.write, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the program ended early; its exit status tells why
      done += static_cast<std::size_t>(n);
    }
  }
  input.close_write();

  std::string said;
  bool stopped = false;
  char buffer[4096];
  while (true) {
    if (stop.load()) {
      stopped = true;
      ::kill(-pid, SIGKILL);  // its session's group: a wrapper script and what it started
      break;
    }
    pollfd p{output.read, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(output.read, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
    if (auto percent = last_percent(said)) progress(std::min(*percent, 100) / 100.0);
    if (said.size() > (1 << 16)) said.erase(0, said.size() - (1 << 15));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped) {
    std::error_code ec;
    fs::remove(target, ec);
    throw Stopped();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::error_code ec;
    fs::remove(target, ec);
    const std::string code = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                               : "signal " + std::to_string(WTERMSIG(status));
    throw ArchiveError("cannot write the archive: 7z ended with " + code + ": " + words_of(said));
  }
  ::chmod(target.c_str(), 0600);
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);  // on disk before the run gives it its final name
    ::close(fd);
  }
  progress(1.0);
}

}  // namespace kestro::service
