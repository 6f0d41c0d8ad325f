#pragma once
// The asynchronous runtime: detached tasks on worker threads and timers that hold no thread
// while they wait.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace desk {

class Runtime {
 public:
  using Task = std::function<void()>;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Runtime() = default;
  // Runs `task` on a worker thread; nothing waits for it.
  virtual void spawn(Task task) = 0;
  // Runs `task` on a worker thread once `delay` has passed, without blocking any thread meanwhile.
  virtual void after(Duration delay, Task task) = 0;
  virtual std::size_t worker_count() const = 0;
};

// The process-wide runtime: a pool with one worker per core, created on first use.
Runtime& global_runtime();

// A runtime of its own (for tests and benchmarks), `workers` threads; 0 means one per core.
std::unique_ptr<Runtime> make_thread_pool_runtime(std::size_t workers = 0);

}  // namespace desk
