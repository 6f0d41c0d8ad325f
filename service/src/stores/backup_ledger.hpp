// The list of the backups this service made, by which the publish road tells its own earlier
// backups from anybody else's files and finds those retention may delete, and the runs' ends,
// by which it tells what a run left behind from what a run still works on. The data folder
// keeps both.
#pragma once

#include <string>
#include <vector>

#include "core/clock.hpp"

namespace kestro::service {

// A backup file or folder this service made, the only kind retention may delete.
struct BackupEntry {
  std::string path;
  std::string folder;
  std::string database;  // identity of the source database
  TimePoint created;
  std::string run{};  // the id of the run that made it (empty in entries kept by older builds)
};

// The longest retention: about a hundred years (more would overflow the clock).
inline constexpr long long kMaxRetentionDays = 36500;

class BackupLedger {
 public:
  virtual ~BackupLedger() = default;
  virtual std::vector<BackupEntry> backups() const = 0;
  virtual void add_backup(const BackupEntry& entry) = 0;
  virtual void remove_backup(const std::string& path) = 0;
  // Whether the kept history holds the run `id` and the run is over (no longer Running, in this
  // service or in another that shares the data folder). A run it does not hold is not over.
  virtual bool run_over(const std::string& id) const = 0;
};

}  // namespace kestro::service
