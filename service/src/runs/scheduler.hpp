// Runs the saved schedules when they are due (runs/next_due.hpp).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "runs/next_due.hpp"
#include "runs/run_manager.hpp"
#include "state/data_folder.hpp"

namespace kestro::service {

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
