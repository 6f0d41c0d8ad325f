// What the service keeps between starts: connection profiles, schedules, run history
// and the list of backups it made. Each is one JSON file in the data folder, private to
// the user and replaced atomically; passwords, keys and tokens inside are sealed with
// the user's key.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestro/userkey.hpp"
#include "logs.hpp"
#include "records.hpp"
#include "util.hpp"

namespace kestro::service {

struct Schedule {
  std::string id;
  ojson request;  // BackupRequest, secrets in clear (in memory only)
  TimePoint saved_at;
  std::optional<TimePoint> last_run;
};

// A backup file or folder this service made, the only kind retention may delete.
struct BackupEntry {
  std::string path;
  std::string folder;
  std::string database;  // identity of the source database
  TimePoint created;
};

class Store {
 public:
  Store(fs::path folder, const userkey::Protector& protector, Logs& logs);

  ojson credentials() const;
  // Keeps one profile per database kind, as the page does.
  void save_credential(const ojson& config);

  std::vector<Schedule> schedules() const;
  // Replaces a schedule of the same name and kind.
  void save_schedule(const ojson& request, TimePoint saved_at);
  std::size_t remove_schedules(const std::string& name);
  void mark_schedule_run(const std::string& id, TimePoint when);

  ojson load_runs() const;
  void save_runs(const ojson& runs);

  std::vector<BackupEntry> backups() const;
  void add_backup(const BackupEntry& entry);
  void remove_backup(const std::string& path);

  const fs::path& folder() const { return folder_; }

 private:
  ojson seal(ojson record) const;
  ojson unseal(ojson record) const;
  ojson load(const std::string& name) const;
  void save(const std::string& name, const ojson& value);
  std::vector<Schedule> load_schedules();
  void save_schedules(const std::vector<Schedule>& list);

  fs::path folder_;
  const userkey::Protector& protector_;
  Logs& logs_;
  mutable std::mutex mutex_;
  // Read once at start: the scheduler looks at them every second.
  std::vector<Schedule> schedules_;
  // Each schedule's request as written to disk, by schedule id: sealing every secret of every
  // schedule again on each save would cost far more than the write itself.
  std::map<std::string, ojson> sealed_requests_;
};

}  // namespace kestro::service
