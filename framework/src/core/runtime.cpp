#include <asio.hpp>

#include <thread>
#include <vector>

#include "desk/runtime.hpp"

namespace desk {
namespace {

class ThreadPoolRuntime final : public Runtime {
 public:
  explicit ThreadPoolRuntime(std::size_t workers) : guard_(asio::make_work_guard(io_)) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  ~ThreadPoolRuntime() override {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
      t.join();
  }

  void spawn(Task task) override {
    asio::post(io_, [task = std::move(task)] { run_guarded(task); });
  }

  void after(Duration delay, Task task) override {
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    timer->async_wait([timer, task = std::move(task)](const asio::error_code& ec) {
      if (!ec) run_guarded(task);
    });
  }

  std::size_t worker_count() const override { return threads_.size(); }

 private:
  static void run_guarded(const Task& task) {
    try {
      task();
    } catch (...) {
      // A detached task has nobody to report to; it must not take a worker down with it.
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

Runtime& global_runtime() {
  // Never destroyed: detached tasks may still run while the process exits.
  static Runtime* runtime = new ThreadPoolRuntime(0);
  return *runtime;
}

std::unique_ptr<Runtime> make_thread_pool_runtime(std::size_t workers) {
  return std::make_unique<ThreadPoolRuntime>(workers);
}

}  // namespace desk
