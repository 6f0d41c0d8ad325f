// The child-process launcher on Linux: posix_spawn with three pipes, one thread per output
// stream and one that waits for the end, and the plugin "shell" with the page's "open".
#include "desk/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "desk/app.hpp"

extern char** environ;

namespace desk {

struct ChildState {
  std::mutex mutex;
  // Set, under the lock, just before the waiting thread reaps the child: from then on its id may
  // be handed to another process and must not be signalled.
  bool reaped = false;
};

namespace {

using EventChannel = Channel<ProcessEvent>;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// Both ends close on exec. An end that landed on 0, 1 or 2 (the shell's own standard stream was
// closed) is moved above them, so that the child's dup2 onto 0, 1 and 2 never hits itself.
Expected<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error("cannot create a pipe: " + system_text(errno));
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  for (Fd* end : {&p.read, &p.write}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return make_error("cannot create a pipe: " + system_text(errno));
    *end = Fd(moved);
  }
  return p;
}

// Reads one stream to its end and hands every line to the channel; the newline is dropped, every
// other byte kept. Once the channel is closed (nobody will receive) it keeps reading, so the child
// never blocks on a full pipe, and discards what it reads.
void read_lines(int raw_fd, bool is_stdout, std::shared_ptr<EventChannel> channel) {
  Fd fd(raw_fd);
  bool delivering = true;
  auto deliver = [&](std::string bytes) {
    if (!delivering) return;
    delivering = is_stdout ? channel->send(ProcessStdoutLine{std::move(bytes)})
                           : channel->send(ProcessStderrLine{std::move(bytes)});
  };
  std::string pending;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (!pending.empty()) deliver(std::move(pending));
      if (delivering)
        delivering = channel->send(ProcessError{std::string("cannot read the child's ") +
                                                (is_stdout ? "standard output: " : "standard error: ") +
                                                system_text(e)});
      return;
    }
    if (n == 0) {
      // A last line without its newline is still a line.
      if (!pending.empty()) deliver(std::move(pending));
      return;
    }
    const char* start = buffer;
    const char* end = buffer + n;
    while (const void* found = std::memchr(start, '\n', static_cast<std::size_t>(end - start))) {
      const char* newline = static_cast<const char*>(found);
      pending.append(start, newline);
      deliver(std::move(pending));
      pending.clear();
      start = newline + 1;
    }
    pending.append(start, end);
  }
}

// Waits for the child's end without reaping it, reaps it under the state's lock, and reports the
// termination after both readers have delivered their last line; then closes the channel.
struct Readers {
  std::thread out, err;
};

void wait_for_end(pid_t pid, std::shared_ptr<ChildState> state, std::shared_ptr<Readers> readers,
                  std::shared_ptr<EventChannel> channel) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  ProcessEvent last;
  if (rc == 0) {
    {
      std::lock_guard lock(state->mutex);
      state->reaped = true;
      int reap;
      do {
        reap = ::waitpid(pid, nullptr, 0);
      } while (reap < 0 && errno == EINTR);
    }
    ProcessTerminated end;
    if (info.si_code == CLD_EXITED)
      end.code = info.si_status;
    else
      end.signal = info.si_status;
    last = end;
  } else {
    int e = errno;
    {
      // Not ours to wait for any more (SIGCHLD ignored, or reaped elsewhere): treat it as gone.
      std::lock_guard lock(state->mutex);
      state->reaped = true;
    }
    last = ProcessError{"cannot wait for the child: " + system_text(e)};
  }
  readers->out.join();
  readers->err.join();
  channel->send(std::move(last));
  channel->close();
}

}  // namespace

// ---- ChildProcess ----

ChildProcess::ChildProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}

ChildProcess::ChildProcess(pid_t pid, int stdin_fd, std::shared_ptr<ChildState> state)
    : pid_(pid), stdin_fd_(stdin_fd), state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      state_(std::move(other.state_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  pid_ = -1;
  state_.reset();
}

Status ChildProcess::kill() {
  if (pid_ <= 0) {
    release();
    return make_error("no process to kill");
  }
  Status result;
  auto signal_it = [&] {
    if (::kill(pid_, SIGKILL) != 0) result = make_error("cannot kill the process: " + system_text(errno));
  };
  if (state_) {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped)
      result = make_error("the process has already ended");
    else
      signal_it();
  } else {
    signal_it();
  }
  release();
  return result;
}

Status ChildProcess::terminate(std::chrono::milliseconds grace) {
  // Without the waiting thread's state nothing tells when the process has ended.
  if (pid_ <= 0 || !state_) return kill();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) {
      release();
      return make_error("the process has already ended");
    }
    if (::kill(pid_, SIGTERM) != 0) {
      const int e = errno;
      release();
      return make_error("cannot ask the process to end: " + system_text(e));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->reaped) {
        release();
        return {};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Still there: ended at once, unless it ended in the very last moment.
  Status result;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->reaped && ::kill(pid_, SIGKILL) != 0)
      result = make_error("cannot kill the process: " + system_text(errno));
  }
  release();
  return result;
}

Status ChildProcess::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return make_error("the child's standard input is closed");
  // A write to a pipe whose reader is gone raises SIGPIPE, which would end the whole program.
  // Block it on this thread for the write and swallow the one the write may leave pending.
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  Status result;
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (e == EPIPE && !was_pending) {
        timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
      }
      result = make_error("cannot write to the child's standard input: " + system_text(e));
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

// ---- Command ----

Expected<std::pair<Receiver<ProcessEvent>, ChildProcess>> Command::spawn() const {
  // The flags only matter where a console window could appear; see kCreateNoWindow.
  (void)flags_;
  const std::string program = program_.string();
  const std::string failure = "cannot start " + program + ": ";
  if (program.empty()) return make_error(failure + system_text(ENOENT));

  auto in = make_pipe();
  if (!in) return in.error();
  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();
  std::vector<std::string> storage;
  storage.reserve(args_.size() + 1);
  storage.push_back(program);
  for (const auto& a : args_)
    storage.push_back(a);
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& s : storage)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  // posix_spawn, not fork: glibc starts the child without copying the caller's address space,
  // where a fork of the UI process (some 150 MiB) holds its thread for tens of milliseconds.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec; every other
  // descriptor of the shell (the pipes, anything a library opened without O_CLOEXEC) is closed.
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The spawning thread may block signals (worker pools block them all) and the shell may ignore
  // some; both would be inherited through exec and leave the child deaf to SIGTERM or SIGPIPE.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The exec's own failure (no such file, not executable) comes back here as well.
  if (spawned != 0) return make_error(failure + system_text(spawned));

  in->read.reset();
  out->write.reset();
  err->write.reset();

  auto state = std::make_shared<ChildState>();
  auto channel = std::make_shared<EventChannel>(1);
  auto readers = std::make_shared<Readers>();
  try {
    readers->out = std::thread(read_lines, out->read.get(), true, channel);
    out->read.release();
    readers->err = std::thread(read_lines, err->read.get(), false, channel);
    err->read.release();
    std::thread(wait_for_end, pid, state, readers, channel).detach();
  } catch (const std::system_error& e) {
    // No thread to watch the child: end it rather than leave it unread and unreaped. The readers
    // that did start see the end of their pipe once it is dead.
    channel->close();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (readers->out.joinable()) readers->out.join();
    if (readers->err.joinable()) readers->err.join();
    return make_error(failure + e.what());
  }

  // The receiver's handle closes the channel when the consumer lets go of it, so the readers stop
  // waiting for room that nobody will make.
  std::shared_ptr<EventChannel> receiving(channel.get(), [keep = channel](EventChannel* c) { c->close(); });
  ChildProcess child(pid, in->write.release(), std::move(state));
  return std::make_pair(Receiver<ProcessEvent>(std::move(receiving)), std::move(child));
}

// ---- Launcher ----

std::filesystem::path sidecar_dir_for(const std::filesystem::path& exe) {
  std::filesystem::path dir = exe.parent_path();
  // A build that keeps its dependencies in "deps" puts the executable there too; the sidecars sit
  // one level up.
  if (dir.filename() == "deps") return dir.parent_path();
  return dir;
}

Expected<std::filesystem::path> current_executable() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return make_error("cannot find the running executable: " + system_text(errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Expected<Command> Launcher::sidecar(std::string_view name) const {
  if (dir_) return Command(*dir_ / std::string(name));
  auto exe = current_executable();
  if (!exe) return exe.error();
  return Command(sidecar_dir_for(exe.value()) / std::string(name));
}

// ---- the plugin ----

bool is_openable_address(std::string_view address) {
  // The rule "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+" written out by hand: the standard
  // library's regex engine recurses once per character of ".+" and overflows the stack on an
  // address of some ten thousand characters, which a page could send. The rule holds when one
  // scheme prefix is followed by a word character (ASCII letter, digit, "_") and at least one
  // more character that "." matches (anything but a line break).
  auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (!address.starts_with(prefix)) continue;
    std::string_view rest = address.substr(prefix.size());
    // A longer run of word characters cannot help: the character after the first one is either
    // a word character, which "." matches too, or the one that "." must match.
    if (rest.size() >= 2 && is_word(rest[0]) && rest[1] != '\n' && rest[1] != '\r') return true;
  }
  return false;
}

Status ProcessPlugin::initialize(App& app) {
  app.manage(Launcher(sidecar_dir_));
  return {};
}

bool ProcessPlugin::handle(const std::string& command, Invocation& call) {
  if (command != "open") return false;
  const nlohmann::json& args = call.args;
  if (!args.is_object()) {
    call.responder->reject_text("invalid args for command open: expected an object with a path");
    return true;
  }
  // Which program opens an address is the system's choice, never the page's.
  if (auto with = args.find("with"); with != args.end() && !with->is_null()) {
    call.responder->reject_text(
        "invalid args for command open: opening with a chosen program is not allowed");
    return true;
  }
  auto path = args.find("path");
  if (path == args.end() || !path->is_string()) {
    call.responder->reject_text("invalid args `path` for command open: expected a string");
    return true;
  }
  const std::string address = path->get<std::string>();
  if (!is_openable_address(address)) {
    call.responder->reject_text(
        address + " is not allowed to be opened: only http, https, mailto and tel addresses are");
    return true;
  }
  if (auto st = call.app().backend().open_uri(address); !st)
    call.responder->reject_text(st.error().message);
  else
    call.responder->resolve("null");
  return true;
}

}  // namespace desk
