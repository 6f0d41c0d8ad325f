#pragma once

// The child-process launcher: programs shipped beside the executable, started with piped
// standard streams, their output delivered as events through a channel of capacity one.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desk/channel.hpp"
#include "desk/expected.hpp"
#include "desk/plugin.hpp"

namespace desk {

struct ProcessStdoutLine {
  std::string bytes;
};
struct ProcessStderrLine {
  std::string bytes;
};
struct ProcessError {
  std::string text;
};
struct ProcessTerminated {
  std::optional<int> code;    // exit code, when it exited
  std::optional<int> signal;  // signal number, when a signal ended it
};
// Events in the order the launcher's threads see them; the termination comes after every line.
using ProcessEvent = std::variant<ProcessStderrLine, ProcessStdoutLine, ProcessError, ProcessTerminated>;

// What the handle and the launcher's waiting thread share about one child, so that kill() never
// signals a process id that has already been reaped (and may belong to someone else by now).
struct ChildState;

// The handle of a started child.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int stdin_fd);
  ChildProcess(pid_t pid, int stdin_fd, std::shared_ptr<ChildState> state);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Dropping a handle neither kills the process nor waits for it; it only closes the handle's end
  // of the child's standard input.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Ends the process at once (SIGKILL) and closes its standard input. Consumes the handle. An
  // error when there is no process (an empty handle, or one that has already ended).
  Status kill();
  // Asks the process to end (SIGTERM), so that it can put its affairs in order, and waits for it
  // up to `grace`; one still there then is ended at once, as kill() does. Closes its standard
  // input and consumes the handle. An error when there was no process to end.
  Status terminate(std::chrono::milliseconds grace);
  // Writes all of `bytes` to the child's standard input; an error (never SIGPIPE) once the child
  // has closed it.
  Status write_stdin(std::string_view bytes);

 private:
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::shared_ptr<ChildState> state_;
};

// Process-creation flags. Linux creates no console window for a child, so the flag that keeps
// one from appearing elsewhere has nothing to do here; it is accepted and ignored.
inline constexpr unsigned kCreateNoWindow = 0x08000000;

class Command {
 public:
  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}
  Command& args(std::vector<std::string> args) {
    args_ = std::move(args);
    return *this;
  }
  Command& creation_flags(unsigned flags) {
    flags_ = flags;
    return *this;
  }
  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }

  // Starts the program with standard input, output and error piped, inheriting the working
  // directory and environment; returns at once. Threads of the launcher read both streams and
  // wait for the end, then close the channel. A program that cannot be started (missing, not
  // executable) is an error with the system's reason. Dropping every Receiver closes the channel;
  // the launcher then keeps reading and discards the output, so the child never blocks on it.
  Expected<std::pair<Receiver<ProcessEvent>, ChildProcess>> spawn() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  unsigned flags_ = 0;
};

// The launcher's service, registered in the managed state by ProcessPlugin.
class Launcher {
 public:
  // `dir`: where sidecars are looked for instead of beside the executable (tests use it).
  explicit Launcher(std::optional<std::filesystem::path> dir = std::nullopt) : dir_(std::move(dir)) {}
  // A command for `name` shipped beside the running executable: in the executable's folder, or
  // in its parent when that folder is named "deps". Fails only when the executable's own
  // location cannot be found.
  Expected<Command> sidecar(std::string_view name) const;

 private:
  std::optional<std::filesystem::path> dir_;
};

// The folder that holds sidecar programs for an executable at `exe`.
std::filesystem::path sidecar_dir_for(const std::filesystem::path& exe);

// The plugin "shell": registers Launcher, and serves the page's "open" of web and mail addresses.
class ProcessPlugin : public Plugin {
 public:
  // `sidecar_dir`: handed to the Launcher it registers (tests use it).
  explicit ProcessPlugin(std::optional<std::filesystem::path> sidecar_dir = std::nullopt)
      : sidecar_dir_(std::move(sidecar_dir)) {}
  std::string name() const override { return "shell"; }
  Status initialize(App& app) override;
  bool handle(const std::string& command, Invocation& call) override;

 private:
  std::optional<std::filesystem::path> sidecar_dir_;
};

// The addresses the page may open: "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+"
bool is_openable_address(std::string_view address);

}  // namespace desk
