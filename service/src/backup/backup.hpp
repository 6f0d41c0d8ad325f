// One backup of a BackupRequest into a local folder.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "core/logs.hpp"
#include "records/backup_request.hpp"
#include "stores/local/local_folder.hpp"  // kPartialPrefix, the run's temporary folder

#include "state/data_folder.hpp"

namespace kestro::service {

// The run's failure, with the text the operator sees.
class RunFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BackupContext {
  std::string run_id;
  const std::atomic<bool>& stop;
  // progress 0..100 and the current step
  std::function<void(int, const std::string&)> report;
  std::function<void(const std::string& level, const std::string& text)> log;
  // Called with the temporary folder before anything is written to it.
  std::function<void(const std::string&)> on_work_folder;
  DataFolder& store;
};

// Runs the backup and returns the final message. Throws RunFailure or Stopped; then
// nothing it wrote is left behind.
std::string run_backup(const BackupRequest& request, BackupContext& context);

}  // namespace kestro::service
