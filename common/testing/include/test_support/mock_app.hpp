#pragma once
// Applications on the mock backend for tests: a runtime whose clock the test moves, and an
// application built with a runtime of its own.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desk/app.hpp"
#include "desk/mock.hpp"

namespace test_support {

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
    for (auto& t : threads)
      t.join();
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
    for (auto& task : due)
      task();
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

// A definition with one window of that label and nothing else.
inline desk::AppDefinition one_window_definition(const std::string& label = "main") {
  desk::AppDefinition def;
  desk::WindowConfig window;
  window.label = label;
  def.config.windows = {window};
  return def;
}

// An application built from `builder` on the mock backend, with a runtime of its own of two
// workers (so that a held worker would show) and the arguments {"test"} unless the builder
// names others. Throws when the build fails.
class MockApp {
 public:
  explicit MockApp(desk::Builder& builder, desk::AppDefinition definition = one_window_definition()) {
    builder.runtime(*runtime);
    auto built = builder.build(std::move(definition), backend);
    if (!built) throw std::runtime_error(built.error().message);
    app.emplace(built.value());
  }

  // Calls `command` as a page in `window` would; an answer that never comes is a failed call.
  desk::MockBackend::CallResult call(const std::string& command,
                                     nlohmann::json args = nlohmann::json::object(),
                                     const std::string& window = "main",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto result = backend->invoke(window, command, std::move(args), {}, timeout);
    if (!result) return {false, "\"(no answer)\""};
    return *result;
  }

  std::unique_ptr<desk::Runtime> runtime = desk::make_thread_pool_runtime(2);
  std::shared_ptr<desk::MockBackend> backend = std::make_shared<desk::MockBackend>();
  std::optional<desk::App> app;
};

}  // namespace test_support
