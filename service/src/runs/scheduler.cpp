#include "runs/scheduler.hpp"

#include <map>

namespace kestro::service {

Scheduler::Scheduler(DataFolder& store, RunManager& runs, Logs& logs)
    : store_(store), runs_(runs), logs_(logs) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::start() {
  // Under the test clock the passes come often, so a moved clock is seen at once.
  const auto period = test_clock_in_use() ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
  thread_ = std::thread([this, period] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      try {
        // Each pass also marks the service alive, so a run cut off by a kill is known to
        // have lived until the last pass before it.
        store_.mark_alive();
        tick();
      } catch (const std::exception& e) {
        logs_.error(std::string("scheduler: ") + e.what());
      }
      lock.lock();
      cv_.wait_for(lock, period, [this] { return stopping_; });
    }
  });
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::tick() {
  const TimePoint t = now();
  auto due_of = [](const Schedule& s) {
    const BackupOptions& o = s.request.options;
    return next_due(o.schedule_type, o.schedule_time, s.saved_at, s.last_run.value_or(s.saved_at));
  };
  // Claimed (marked as run) first, in one step with any other service of the data folder:
  // a due schedule fires once, and one that fails is not started again at every pass.
  std::map<std::string, TimePoint> due_at;
  const auto claimed = store_.claim_due(t, [&](const Schedule& s) {
    const auto due = due_of(s);
    if (!due || *due > t) return false;
    due_at[s.id] = *due;
    return true;
  });
  for (const auto& s : claimed) {
    logs_.info("Schedule of " + s.request.schedule_name() + " is due (" + iso_local(due_at[s.id]) +
               "): starting");
    try {
      runs_.start(s.request, "", "Scheduled");
    } catch (const std::exception& e) {
      logs_.error("Schedule of " + s.request.schedule_name() + " could not start: " + e.what());
    }
  }
}

}  // namespace kestro::service
