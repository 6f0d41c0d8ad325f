// The child-process launcher against a real child (helpers/test_child.cpp), and the plugin
// "shell" with its "open" on the mock backend.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desk/app.hpp"
#include "desk/autostart.hpp"
#include "desk/mock.hpp"
#include "desk/process.hpp"
#include "test_support/sandbox.hpp"

using namespace desk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Every test runs this one helper program, taken from the build's TEST_CHILD_PATH; the tests pass
// it a list of steps as its arguments and check what it writes and how it ends.
const fs::path kChild = TEST_CHILD_PATH;

// One started child whose events are drained on a thread of its own. Whatever happens in the
// test, the child is killed by its handle and the drain is joined before the test ends.
class Started {
 public:
  // Wrapping a ready Command in Of picks the constructor that takes a whole Command, as the
  // sidecar test needs, rather than the one that takes a list of steps.
  struct Of {
    Command command;
  };
  // Delegates with the steps as the child's arguments, so the program path itself becomes the
  // first argument the child sees, as the first test expects.
  explicit Started(std::vector<std::string> steps) : Started(Of{Command(kChild).args(std::move(steps))}) {}
  // spawn yields either an error, kept in `error` with no thread started, or a pair of the event
  // receiver and the process handle.
  explicit Started(const Of& of) {
    const Command& command = of.command;
    auto spawned = command.spawn();
    if (!spawned) {
      error = spawned.error().message;
      return;
    }
    // The handle is moved out before the receiver is moved into the thread; the destructor needs
    // the handle to kill the child.
    child = std::move(spawned.value().second);
    // Events are drained on a separate thread so the child never blocks on a full pipe while the
    // test waits; the lambda captures `this`, so the object must outlive the thread, which the
    // join in the destructor ensures.
    drain_ = std::thread([this, rx = std::move(spawned.value().first)]() mutable {
      // receive gives an empty result once the launcher closes the channel, which ends the loop.
      while (auto event = rx.receive()) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(*event));
      }
      // closed_ is set under the same mutex that wait_closed waits on, and notify_all follows, so
      // a waiter cannot miss the wake-up.
      std::lock_guard lock(mutex_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  // Kill comes before join: joining first could wait forever on a sleeping child, because the
  // channel closes only after the child ends. pid() > 0 skips handles already consumed by kill or
  // terminate, or moved away, which report -1.
  ~Started() {
    if (child.pid() > 0) (void)child.kill();
    if (drain_.joinable()) drain_.join();
  }

  // True exactly when spawn succeeded.
  bool started() const { return !error; }

  // Waits until the launcher closes the channel; false when it has not after `limit`.
  bool wait_closed(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups and returns at once if the channel already
    // closed.
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }

  // Returns a copy taken under the lock, so callers can iterate over it while the drain thread
  // keeps appending.
  std::vector<ProcessEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Line is ProcessStdoutLine or ProcessStderrLine; both carry `bytes`, and events of any other
  // kind are skipped.
  template <class Line>
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (auto* line = std::get_if<Line>(&e)) out.push_back(line->bytes);
    return out;
  }
  std::vector<std::string> out() { return lines<ProcessStdoutLine>(); }
  std::vector<std::string> err() { return lines<ProcessStderrLine>(); }

  // The termination, checked to be the one and only one and the very last event.
  std::optional<ProcessTerminated> termination() {
    auto all = events();
    std::optional<ProcessTerminated> found;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (auto* t = std::get_if<ProcessTerminated>(&all[i])) {
        EXPECT_FALSE(found.has_value()) << "more than one termination";
        EXPECT_EQ(i, all.size() - 1) << "the termination is not the last event";
        found = *t;
      }
    }
    return found;
  }

  // Public so that tests can kill, terminate, write to or move out the handle directly.
  ChildProcess child;
  // Holds spawn's message on failure; `<< *run.error` after an ASSERT is evaluated only when the
  // assertion fails, which is exactly when this is set.
  std::optional<std::string> error;

 private:
  std::thread drain_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ProcessEvent> events_;
  // Becomes true once, after the last event has been stored.
  bool closed_ = false;
};

using test_support::TempDir;

}  // namespace

// The empty argument, the spaces, the tab and the quotes must arrive unchanged, so the arguments
// are neither split nor requoted on the way to the child.
TEST(Spawn, PassesTheArgumentsExactlyWithTheProgramFirst) {
  Started run({"args", "first", "", "with spaces", "tab\tand \"quotes\"", "--port", "0"});
  ASSERT_TRUE(run.started()) << *run.error;
  ASSERT_TRUE(run.wait_closed());
  EXPECT_EQ(run.out(), (std::vector<std::string>{kChild.string(), "first", "", "with spaces",
                                                 "tab\tand \"quotes\"", "--port", "0"}));
  EXPECT_TRUE(run.err().empty());
}

TEST(Spawn, DeliversTheLinesOfBothStreamsAndTheEndLast) {
  // Each case gives the steps, the expected stdout and stderr lines, and either an exit code or a
  // signal; the other one of the two must be empty.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> out, err;
    std::optional<int> code, signal;
  };
  // "out" with "" yields an empty line that is still counted; the raw steps write without a
  // newline and the unterminated tail still arrives as a last line; "\r" and arbitrary bytes come
  // through untouched, so lines are split on "\n" alone.
  const std::vector<Case> cases = {
      {"lines and an exit code",
       {"out", "hello", "err", "oops", "out", "", "exit", "7"},
       {"hello", ""},
       {"oops"},
       7,
       {}},
      {"a last line without newline",
       {"out", "a", "outraw", "tail", "errraw", "e"},
       {"a", "tail"},
       {"e"},
       0,
       {}},
      {"bytes kept as written",
       {"out", "crlf\r", "out", "\xff\xfe raw", "outraw", " trailing "},
       {"crlf\r", "\xff\xfe raw", " trailing "},
       {},
       0,
       {}},
      {"nothing written", {}, {}, {}, 0, {}},
      {"killed by a signal after output",
       {"out", "before", "err", "before too", "signal", "9"},
       {"before"},
       {"before too"},
       {},
       SIGKILL},
      {"ended by SIGTERM", {"signal", "15"}, {}, {}, {}, SIGTERM},
  };
  // Each case starts a fresh child, and SCOPED_TRACE tags any failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started run(c.steps);
    ASSERT_TRUE(run.started()) << *run.error;
    ASSERT_TRUE(run.wait_closed());
    EXPECT_EQ(run.out(), c.out);
    EXPECT_EQ(run.err(), c.err);
    auto end = run.termination();
    ASSERT_TRUE(end.has_value());
    // A child ended by a signal has no exit code, and one that exits has no signal.
    EXPECT_EQ(end->code, c.code);
    EXPECT_EQ(end->signal, c.signal);
  }
}

TEST(Spawn, FarMoreOutputThanAPipeHoldsFinishesWhileDrained) {
  constexpr long kBytes = 4L * 1024 * 1024;  // per stream, some sixty pipe buffers
  Started run({"flood", std::to_string(kBytes), "out", "done"});
  ASSERT_TRUE(run.started()) << *run.error;
  // A larger limit for the volume; false here means the launcher stopped reading and the child is
  // stuck on a full pipe.
  ASSERT_TRUE(run.wait_closed(60s)) << "the launcher stalled";
  auto out = run.out();
  auto err = run.err();
  // Each line is 99 bytes plus the newline, so 4194304 / 100 gives 41943 lines per stream; stdout
  // has one more, "done".
  const std::size_t lines = kBytes / 100;
  ASSERT_EQ(out.size(), lines + 1);
  ASSERT_EQ(err.size(), lines);
  EXPECT_EQ(out.back(), "done");
  // Every line whole and in order: line i is i padded with dots to 99 bytes.
  for (std::size_t i = 0; i < lines; ++i) {
    std::string expected = std::to_string(i);
    expected.resize(99, '.');
    ASSERT_EQ(out[i], expected) << "stdout line " << i;
    ASSERT_EQ(err[i], expected) << "stderr line " << i;
  }
  auto end = run.termination();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
}

TEST(Spawn, AChildWhoseEventsNobodyReceivesStillRunsToItsEnd) {
  auto spawned = Command(kChild).args({"flood", std::to_string(2L * 1024 * 1024), "sleep", "50"}).spawn();
  ASSERT_TRUE(spawned.ok()) << spawned.error().message;
  ChildProcess child = std::move(spawned.value().second);
  // The pid is saved so that the process can be probed after its receiver is dropped; kill with
  // signal 0 only checks whether it exists.
  const pid_t pid = child.pid();
  { auto dropped = std::move(spawned.value().first); }
  // With the receiver gone the launcher discards the output; had it stopped reading, the child
  // would block on a full pipe and never end.
  bool ended = false;
  // Polls every 20 ms for up to 30 s. kill(pid, 0) still succeeds on an unreaped zombie, so ESRCH
  // also shows that the launcher has reaped the child.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The child is killed only on timeout, so that no stray process outlives the test.
  if (!ended) (void)child.kill();
  EXPECT_TRUE(ended);
}

TEST(Spawn, FailsWithTheSystemsReasonWhenTheProgramCannotStart) {
  TempDir dir{"desk-process"};
  const fs::path plain = dir.path() / "not-executable";
  // A script with only read and write permission bits, so exec fails with a permission error
  // rather than running it.
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    fs::path program;
    const char* reason;
  };
  // exec reports a directory as "Permission denied" and an empty path as "No such file or
  // directory"; the message only has to contain that text.
  const std::vector<Case> cases = {
      {"missing", dir.path() / "no-such-program", "No such file or directory"},
      {"not executable", plain, "Permission denied"},
      {"a directory", dir.path(), "Permission denied"},
      {"an empty path", fs::path(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = Command(c.program).args({"x"}).spawn();
    ASSERT_FALSE(spawned.ok());
    EXPECT_NE(spawned.error().message.find(c.reason), std::string::npos) << spawned.error().message;
  }
}

TEST(Spawn, TheChildInheritsTheEnvironmentButNoOtherDescriptor) {
  // A descriptor opened without O_CLOEXEC, as a library might: the child must not get it.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // Set in the parent before the spawn; it is undone right after, because the child already has
  // its own copy of the environment.
  ASSERT_EQ(::setenv("DESK_PROCESS_TEST_VALUE", "a value", 1), 0);
  Started run({"fds", "env", "DESK_PROCESS_TEST_VALUE"});
  ::close(stray);
  ::unsetenv("DESK_PROCESS_TEST_VALUE");
  ASSERT_TRUE(run.started()) << *run.error;
  ASSERT_TRUE(run.wait_closed());
  // Only the value is expected, so the "fds" step must have reported no descriptor beyond the
  // standard ones.
  EXPECT_EQ(run.out(), (std::vector<std::string>{"a value"}));
}

TEST(Spawn, TheChildStartsWithDefaultSignalsWhenTheSpawningThreadBlocksThem) {
  // Worker pools block every signal in their threads, and a program may ignore SIGTERM; neither
  // may reach the child, or it could not be ended by SIGTERM.
  struct sigaction ignore {
  }, previous{};
  // SIGTERM is ignored for the whole process until the previous action is restored after the
  // spawn; an ignored disposition survives exec, so the launcher must reset it in the child.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
  std::optional<Started> run;
  // The signal mask is per thread, so blocking every signal here affects only the thread that
  // spawns; a blocked mask is also inherited across exec.
  std::thread spawner([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    run.emplace(std::vector<std::string>{"out", "up", "sleep", "30000"});
  });
  // Joined before `run` is read, so the spawn has finished.
  spawner.join();
  ::sigaction(SIGTERM, &previous, nullptr);
  ASSERT_TRUE(run->started()) << *run->error;
  // Wait for the child to be up, so that the signal reaches the program, not the launcher's fork.
  for (int i = 0; i < 3000 && run->out().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(run->out(), (std::vector<std::string>{"up"}));
  // Signalled by pid directly rather than through the handle, to test the child's own disposition.
  ASSERT_EQ(::kill(run->child.pid(), SIGTERM), 0);
  ASSERT_TRUE(run->wait_closed());
  auto end = run->termination();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->signal, SIGTERM);
}

TEST(ChildProcess, KillEndsASleepingChildAndConsumesTheHandle) {
  Started run({"sleep", "60000"});
  ASSERT_TRUE(run.started()) << *run.error;
  ASSERT_GT(run.child.pid(), 0);
  auto started_at = std::chrono::steady_clock::now();
  // kill consumes the handle: pid becomes -1, and a second kill fails.
  EXPECT_TRUE(run.child.kill().ok());
  EXPECT_EQ(run.child.pid(), -1);
  EXPECT_FALSE(run.child.kill().ok());  // nothing left to kill
  ASSERT_TRUE(run.wait_closed());
  // Far below the child's 60000 sleep, so the kill, not the sleep, ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 30s);
  auto end = run.termination();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->signal, SIGKILL);
  EXPECT_FALSE(end->code.has_value());
}

TEST(ChildProcess, TerminateLetsTheChildEndItselfAndKillsOneThatDoesNotInTime) {
  struct Case {
    const char* name;
    const char* on_term;
    std::chrono::milliseconds grace;
    std::optional<int> code, signal;
  };
  // With on_term "7" the child exits with code 7 on SIGTERM; with "ignore" it ignores SIGTERM, so
  // terminate must fall back to SIGKILL once the grace has run out.
  const Case cases[] = {
      {"ends by itself", "7", 10s, 7, std::nullopt},
      {"takes no notice", "ignore", 300ms, std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started run({"onterm", c.on_term, "out", "up", "sleep", "60000"});
    ASSERT_TRUE(run.started()) << *run.error;
    // The child prints "up" after the onterm step, so seeing it means its SIGTERM handling is in
    // place before terminate signals it.
    for (int i = 0; i < 3000 && run.out().empty(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(run.out(), (std::vector<std::string>{"up"}));
    const auto asked_at = std::chrono::steady_clock::now();
    // terminate blocks until the child ends or the grace expires, then consumes the handle.
    EXPECT_TRUE(run.child.terminate(c.grace).ok());
    const auto took = std::chrono::steady_clock::now() - asked_at;
    EXPECT_EQ(run.child.pid(), -1);
    // A child that ends by itself is not waited for any longer than it takes; one that does not
    // is given the whole grace and no more.
    if (c.code) {
      EXPECT_LT(took, 5s);
    } else {
      EXPECT_GE(took, c.grace);
    }
    ASSERT_TRUE(run.wait_closed());
    auto end = run.termination();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, c.code);
    EXPECT_EQ(end->signal, c.signal);
  }
  // Nothing left to end.
  ChildProcess none;
  EXPECT_FALSE(none.terminate(10ms).ok());
}

TEST(ChildProcess, KillAfterTheChildEndedIsAnErrorAndSignalsNobody) {
  Started run({"exit", "3"});
  ASSERT_TRUE(run.started()) << *run.error;
  ASSERT_TRUE(run.wait_closed());
  // A closed channel means the child has already been reaped, so kill has nothing to signal; its
  // pid may already belong to an unrelated process.
  auto result = run.child.kill();
  EXPECT_FALSE(result.ok());
  // The handle is consumed even though the kill failed.
  EXPECT_EQ(run.child.pid(), -1);
}

TEST(ChildProcess, StdinIsWrittenAndClosedWhenTheHandleIsDropped) {
  Started run({"cat"});
  ASSERT_TRUE(run.started()) << *run.error;
  // The input is split in the middle of a line across two writes; cat echoes the bytes so that
  // "po" and "ng" join into one line.
  ASSERT_TRUE(run.child.write_stdin("ping\npo").ok());
  ASSERT_TRUE(run.child.write_stdin("ng\n").ok());
  const pid_t pid = run.child.pid();
  { ChildProcess dropped = std::move(run.child); }
  // The drop closed standard input, so cat ends by itself: the process was neither killed nor
  // left blocked.
  bool closed = run.wait_closed(20s);
  // SIGKILL only on timeout, so a stuck cat does not outlive the test.
  if (!closed) ::kill(pid, SIGKILL);
  ASSERT_TRUE(closed);
  EXPECT_EQ(run.out(), (std::vector<std::string>{"ping", "pong"}));
  auto end = run.termination();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
}

TEST(ChildProcess, DroppingTheHandleLeavesTheProcessRunning) {
  // The child prints and exits only after the handle is dropped, so its output and exit code 4
  // show that the drop did not kill it.
  Started run({"sleep", "300", "out", "still here", "exit", "4"});
  ASSERT_TRUE(run.started()) << *run.error;
  const pid_t pid = run.child.pid();
  { ChildProcess dropped = std::move(run.child); }
  bool closed = run.wait_closed(20s);
  if (!closed) ::kill(pid, SIGKILL);
  ASSERT_TRUE(closed);
  EXPECT_EQ(run.out(), (std::vector<std::string>{"still here"}));
  auto end = run.termination();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 4);
}

TEST(ChildProcess, WritingToAChildThatIsGoneFailsWithoutSigpipe) {
  Started run({"exit", "0"});
  ASSERT_TRUE(run.started()) << *run.error;
  ASSERT_TRUE(run.wait_closed());
  // SIGPIPE's default action would end this test program here.
  auto result = run.child.write_stdin("anyone there?\n");
  EXPECT_FALSE(result.ok());
  // A blocked SIGPIPE would stay pending; with the default action the test program would already
  // have died.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
}

TEST(Sidecar, FolderBesideTheExecutableOrAboveDeps) {
  struct Case {
    const char* exe;
    const char* dir;
  };
  // Only a parent folder named exactly "deps", in lower case and directly above the executable, is
  // stepped over; "deps2", "Deps" and a "deps" higher up are kept, and "/deps/app" gives "/".
  const std::vector<Case> cases = {
      {"/opt/kestro/Kestro-Database-Backup", "/opt/kestro"},
      {"/opt/kestro/deps/Kestro-Database-Backup", "/opt/kestro"},
      {"/opt/kestro/deps2/app", "/opt/kestro/deps2"},
      {"/opt/kestro/Deps/app", "/opt/kestro/Deps"},
      {"/opt/deps/kestro/app", "/opt/deps/kestro"},
      {"/deps/app", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sidecar_dir_for(c.exe), fs::path(c.dir)) << c.exe;
}

TEST(Sidecar, LauncherNamesTheProgramBesideTheRunningExecutable) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  // The running executable here is the test binary itself.
  EXPECT_EQ(exe->filename(), "desk_tests");
  auto command = Launcher().sidecar("kestro-api");
  ASSERT_TRUE(command.ok()) << command.error().message;
  // The sidecar path is the folder that sidecar_dir_for gives for the running executable, joined
  // with the name.
  EXPECT_EQ(command->program(), sidecar_dir_for(*exe) / "kestro-api");

  // A launcher pointed at another folder starts what it finds there.
  auto child = Launcher(kChild.parent_path()).sidecar(kChild.filename().string());
  ASSERT_TRUE(child.ok());
  child->args({"out", "from the sidecar folder"}).creation_flags(kCreateNoWindow);
  // Of makes Started run the configured Command as it stands.
  Started run(Started::Of{*child});
  ASSERT_TRUE(run.started()) << *run.error;
  ASSERT_TRUE(run.wait_closed());
  EXPECT_EQ(run.out(), (std::vector<std::string>{"from the sidecar folder"}));
}

TEST(OpenRule, WebMailAndPhoneAddressesOnly) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://x.org", true},
      {"https://login.example.com/oauth?x=1", true},
      {"http://ab", true},
      {"mailto:a@b", true},
      {"tel:123", true},
      {"http://a", false},  // the word after the scheme must be followed by at least one more character
      {"https://", false},
      {"https:///x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://x", false},
      {"HTTPS://x.org", false},
      {"Mailto:a@b", false},
      {" https://x.org", false},
      {"", false},
      {"tel:", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_openable_address(c.address), c.allowed) << c.address;
  EXPECT_FALSE(is_openable_address("https://x\n"));
  EXPECT_FALSE(is_openable_address("https://x\ny"));
  EXPECT_TRUE(is_openable_address("https://xy\n"));
  // A page may send any length; the check must not give out on a long one.
  const std::string long_tail(2 * 1024 * 1024, 'a');
  EXPECT_TRUE(is_openable_address("https://x" + long_tail));
  EXPECT_FALSE(is_openable_address("ftp://x" + long_tail));
  EXPECT_FALSE(is_openable_address("https://" + std::string(1024 * 1024, '/')));
}

namespace {

// Grants "plugin:shell|open" to the window labelled "main", the definition's only window.
AppDefinition definition_granting_open() {
  AppDefinition def;
  WindowConfig main;
  main.label = "main";
  def.config.windows = {main};
  GrantEntry entry;
  entry.windows = {"main"};
  def.grant.allowed["plugin:shell|open"] = {entry};
  return def;
}

}  // namespace

TEST(ProcessPlugin, OpensAllowedAddressesThroughTheBackendAndRefusesTheRest) {
  struct Case {
    const char* name;
    nlohmann::json args;
    bool ok;
    // Only a part of the text is compared, so the rest of the rejection wording may change.
    const char* error_part;  // a part of the rejection text
  };
  // "with" is refused even alongside an allowed address; a missing path and a non-string path both
  // mention "path".
  const std::vector<Case> cases = {
      {"a web address", {{"path", "https://x.org/a"}}, true, ""},
      {"a mail address", {{"path", "mailto:ops@x.org"}}, true, ""},
      {"a local file", {{"path", "file:///etc/passwd"}}, false, "is not allowed to be opened"},
      {"a script address", {{"path", "javascript:alert(1)"}}, false, "is not allowed to be opened"},
      {"a chosen program", {{"path", "https://x.org"}, {"with", "/bin/sh"}}, false, "not allowed"},
      {"no path", nlohmann::json::object(), false, "path"},
      {"a path that is no text", {{"path", 42}}, false, "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend and app for each case, so opened_uris starts out empty.
    auto backend = std::make_shared<MockBackend>();
    Builder builder;
    builder.args({"prog"}).plugin(std::make_unique<ProcessPlugin>());
    auto app = builder.build(definition_granting_open(), backend);
    ASSERT_TRUE(app.ok()) << app.error().message;
    auto result = backend->invoke("main", "plugin:shell|open", c.args);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ok, c.ok) << result->json;
    if (c.ok) {
      EXPECT_EQ(result->json, "null");
      // On success the backend received exactly the requested path, once, and the reply is JSON
      // null.
      EXPECT_EQ(backend->opened_uris(), (std::vector<std::string>{c.args["path"].get<std::string>()}));
    } else {
      EXPECT_NE(result->json.find(c.error_part), std::string::npos) << result->json;
      // A refused call never reaches the backend.
      EXPECT_TRUE(backend->opened_uris().empty());
    }
  }
}

TEST(ProcessPlugin, RegistersTheLauncherAndPassesOnTheBackendsFailure) {
  auto backend = std::make_shared<MockBackend>();
  // The mock's open_uri fails with this text, which the plugin must pass through in its error.
  backend->fail_open_uri = "no browser configured";
  Builder builder;
  // The plugin is given a sidecar folder, and the Launcher that it registers in the app state uses
  // that folder.
  builder.args({"prog"}).plugin(std::make_unique<ProcessPlugin>(fs::path("/srv/sidecars")));
  AppDefinition def = definition_granting_open();
  // The execute command gets the same grant as open, so the failure below comes from the missing
  // command, not from the grant.
  def.grant.allowed["plugin:shell|execute"] = def.grant.allowed["plugin:shell|open"];
  auto app = builder.build(std::move(def), backend);
  ASSERT_TRUE(app.ok()) << app.error().message;
  // try_get returns null when no Launcher was registered.
  auto* launcher = app->state().try_get<Launcher>();
  ASSERT_NE(launcher, nullptr);
  EXPECT_EQ(launcher->sidecar("kestro-api")->program(), fs::path("/srv/sidecars/kestro-api"));

  auto result = backend->invoke("main", "plugin:shell|open", {{"path", "https://x.org"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok);
  EXPECT_NE(result->json.find("no browser configured"), std::string::npos) << result->json;
  // The page's side of the launcher is "open" alone: even a granted call of another command
  // finds nothing to run.
  auto other = backend->invoke("main", "plugin:shell|execute", {{"program", "sh"}});
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->ok);
  EXPECT_EQ(other->json, "\"Command plugin:shell|execute not found\"");
}
