// Runs the saved schedules at their time of day, in local time: daily; weekly on the
// weekday the schedule was saved; monthly on the day of the month it was saved (the
// month's last day when the month is shorter).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runs/runs.hpp"
#include "state/data_folder.hpp"

namespace kestro::service {

// The first time the schedule is due strictly after `after`; none for an unknown type
// or a time that is not HH:MM.
std::optional<TimePoint> next_due(const std::string& type, const std::string& time, TimePoint saved_at,
                                  TimePoint after);

class Scheduler {
 public:
  Scheduler(DataFolder& store, RunManager& runs, Logs& logs);
  ~Scheduler();
  void start();
  void stop();
  // One pass over the schedules at the service clock's "now".
  void tick();

 private:
  DataFolder& store_;
  RunManager& runs_;
  Logs& logs_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace kestro::service
