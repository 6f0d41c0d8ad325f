#pragma once
// Shared fixtures of the shell's tests: a runtime whose clock the test moves, a private
// environment, and the shell built on the mock backend.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "assets.hpp"
#include "definition.hpp"
#include "desk/mock.hpp"
#include "shell.hpp"

namespace kestro::testing {

// Tasks run on threads of their own, joined when the runtime goes; timers fire only when the
// test has moved the clock past them, on the test's thread.
class ManualRuntime final : public desk::Runtime {
 public:
  ~ManualRuntime() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  void spawn(Task task) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  }
  void after(Duration delay, Task task) override {
    std::lock_guard lock(mutex_);
    timers_.push_back({now_ + delay, std::move(task)});
  }
  std::size_t worker_count() const override { return 1; }

  // Moves the clock and runs the timers that are due.
  void advance(Duration by) {
    std::vector<Task> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->due <= now_) {
          due.push_back(std::move(it->task));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& task : due) task();
  }
  // Waits (briefly, really) until `count` timers are pending.
  bool wait_for_timers(std::size_t count) const {
    for (int i = 0; i < 400; ++i) {
      if (pending_timers() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::size_t pending_timers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }

 private:
  struct Timer {
    Duration due;
    Task task;
  };
  mutable std::mutex mutex_;
  Duration now_{};
  std::vector<Timer> timers_;
  std::vector<std::thread> threads_;
};

// A temporary HOME and XDG folders for one test, removed afterwards.
class TempEnv {
 public:
  TempEnv() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("kestro-shell-test-" + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "bin");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~TempEnv() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bin() const { return root_ / "bin"; }

  // A stand-in service that records its arguments, one a line, and then waits to be killed.
  std::filesystem::path install_recording_service() const {
    auto path = bin() / kServiceName;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                               (root_ / "service-args").string() + ".tmp\"\nmv \"" + (root_ / "service-args").string() +
                               ".tmp\" \"" + (root_ / "service-args").string() + "\"\nexec sleep 600\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::filesystem::path service_args_file() const { return root_ / "service-args"; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Shell {
  std::shared_ptr<desk::MockBackend> backend = std::make_shared<desk::MockBackend>();
  ManualRuntime runtime;
  std::optional<desk::App> app;
  std::string error;

  Shell(std::vector<std::string> args, const TempEnv& env) {
    auto builder = make_builder(ShellOptions{env.bin()});
    builder.runtime(runtime).args(std::move(args));
    auto built = builder.build(build_app_definition(assemble_embedded_assets()), backend);
    if (built) app = built.value();
    else error = built.error().message;
  }
  ~Shell() {
    // Leave no service behind, whatever the test did.
    if (!app) return;
    if (auto* holder = app->state().try_get<ServiceChildHolder>()) {
      std::lock_guard lock(holder->mutex);
      if (holder->child) (void)holder->child->kill();
    }
  }
};

}  // namespace kestro::testing
