/*
 * Finds dump tools by searching each absolute directory of PATH, or a default list when PATH is
 * unset, before trying the given fallbacks. It runs a tool with posix_spawn: standard input comes
 * from /dev/null, standard output goes to the caller's descriptor or /dev/null, and standard error
 * goes into a pipe the parent reads. While reading, it checks the stop flag every 200 ms and sends
 * SIGTERM once. After the pipe closes it reaps the child and turns the outcome into a return,
 * Stopped or SourceError. PrivateFile writes content to a new mode-0600 file and unlinks it when
 * destroyed.
 */
#include "engines/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// Read so the child's environment starts from the service's own.
extern char** environ;

namespace kestro::service {

std::string find_tool(const std::string& name, const std::vector<std::string>& fallbacks) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The `<=` also visits the entry after a final colon: "/a:" yields "/a" and then "", and the
  // empty one is skipped.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    // Relative and empty PATH entries are never searched, so a tool in the working directory is
    // not picked.
    if (!dir.empty() && dir.front() == '/' && executable(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  for (const auto& f : fallbacks) {
    if (executable(f)) return f;
  }
  return "";
}

void run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
              const std::atomic<bool>& stop) {
  int err_pipe[2];
  // Both ends are close-on-exec; the dup2 below gives the child its own stderr copy, so only fd 2
  // carries the pipe into the tool.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw SourceError("cannot start " + argv.front());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  // The service's own environment, less anything that would point the tool elsewhere, and in a
  // UTF-8 locale whatever the user's is, so that its messages reach the run's log as UTF-8.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("PG", 0) == 0 || kv.rfind("MYSQL", 0) == 0 || kv.rfind("ISC_", 0) == 0) continue;
    if (kv.rfind("LC_", 0) == 0 || kv.rfind("LANG=", 0) == 0 || kv.rfind("LANGUAGE=", 0) == 0) continue;
    env_text.push_back(kv);
  }
  env_text.push_back("LC_ALL=C.UTF-8");
  // Caller entries come last, after the filtered environment and LC_ALL.
  for (const auto& kv : env)
    env_text.push_back(kv);
  std::vector<char*> envp, args;
  for (auto& kv : env_text)
    envp.push_back(kv.data());
  envp.push_back(nullptr);
  // A copy, because posix_spawn takes non-const char* arguments.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy)
    args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    throw SourceError("Cannot start " + argv.front() + ": " + std::strerror(rc));
  }
  std::string errors;
  bool stopped = false;
  pollfd p{err_pipe[0], POLLIN, 0};
  for (;;) {
    if (stop.load() && !stopped) {
      stopped = true;
      ::kill(pid, SIGTERM);
    }
    // The 200 ms timeout lets the stop flag be checked even while the tool writes nothing.
    const int n = ::poll(&p, 1, 200);
    if (n > 0) {
      char buf[4096];
      const ssize_t got = ::read(err_pipe[0], buf, sizeof buf);
      // The loop ends on end of file or a read error, not on the process exiting.
      if (got <= 0) break;
      errors.append(buf, static_cast<std::size_t>(got));
      // Past 16384 bytes only the last 8192 are kept: at 16390 bytes, 8198 are erased.
      if (errors.size() > 16384) errors.erase(0, errors.size() - 8192);
    }
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Once stop is seen, Stopped wins even if the tool exited with 0.
  if (stopped || stop.load()) throw Stopped();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  // The tool's last lines say why.
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' '))
    errors.pop_back();
  // Only the last 600 characters are quoted: 1000 bytes of errors give cut = 400.
  const std::size_t cut = errors.size() > 600 ? errors.size() - 600 : 0;
  const std::string name = fs::path(argv.front()).filename().string();
  throw SourceError(name + " failed" +
                    (WIFEXITED(status) ? " (exit code " + std::to_string(WEXITSTATUS(status)) + ")"
                                       : " (signal " + std::to_string(WTERMSIG(status)) + ")") +
                    (errors.empty() ? "" : ": " + errors.substr(cut)));
}

PrivateFile::PrivateFile(const fs::path& path, const std::string& content) : path_(path) {
  // O_EXCL fails on an existing path, so an existing file is never overwritten and then unlinked.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    path_.clear();
    throw SourceError("Cannot create " + path.string() + ": " + std::strerror(errno));
  }
  // A short write counts as failure; there is no retry.
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  // The destructor does not run when the constructor throws, so the partly written file is removed
  // here.
  if (!ok) {
    ::unlink(path.c_str());
    path_.clear();
    throw SourceError("Cannot write " + path.string());
  }
}

PrivateFile::~PrivateFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace kestro::service
