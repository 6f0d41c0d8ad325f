// What the service keeps between starts: connection profiles, schedules, run history
// and the list of backups it made. Each is one JSON file in the data folder, private to
// the user and replaced atomically; passwords, keys and tokens inside are sealed with
// the user's key.
//
// Two services may share one data folder (two copies of the program). Every change is a
// read-change-write of the file under an exclusive lock of the folder (flock of ".lock"), so
// neither loses what the other saved; each service holds a lock on its own file in
// "instances/" for as long as it runs, by which the other tells whether it still lives.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/logs.hpp"
#include "core/secret_fields.hpp"
#include "kestro/userkey.hpp"
#include "records/backup_request.hpp"
#include "stores/backup_ledger.hpp"

namespace kestro::service {

struct Schedule {
  std::string id;
  BackupRequest request;  // secrets in clear (in memory only)
  TimePoint saved_at;
  std::optional<TimePoint> last_run;
};

class DataFolder : public BackupLedger {
 public:
  DataFolder(fs::path folder, const userkey::DeferredProtector& protector, Logs& logs);
  ~DataFolder();
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  ojson credentials() const;
  // Keeps one profile per database kind, as the page does.
  void save_credential(const ConnectionConfig& config);

  std::vector<Schedule> schedules() const;
  // Replaces a schedule of the same name and kind.
  void save_schedule(const BackupRequest& request, TimePoint saved_at);
  std::size_t remove_schedules(const std::string& name);
  // Marks every schedule `is_due` picks as run at `when` and returns them, in one step under
  // the folder's lock, so a schedule is claimed by one service only.
  std::vector<Schedule> claim_due(TimePoint when, const std::function<bool(const Schedule&)>& is_due);

  ojson load_runs() const;
  // The kept history if runs.json changed since `stamp` (updated), else nothing.
  std::optional<ojson> runs_if_changed(std::string& stamp) const;
  // Writes `records` into the kept history, each replacing the record of its id, keeping
  // every other record; at most `limit` records stay, the oldest finished ones going first.
  void merge_runs(const ojson& records, std::size_t limit);

  // This service's id in the data folder, and whether the service of an id still runs.
  const std::string& instance_id() const { return instance_id_; }
  bool instance_alive(const std::string& id) const;
  // Marks this service alive now; called about once a second.
  void mark_alive();
  // When the service of an id that is gone was last marked alive, where its instance file told
  // it (read at start for those gone by then, else from the file a killed one left).
  std::optional<TimePoint> last_seen(const std::string& id) const;

  std::vector<BackupEntry> backups() const override;
  void add_backup(const BackupEntry& entry) override;
  void remove_backup(const std::string& path) override;
  bool run_over(const std::string& id) const override;

  const fs::path& folder() const { return folder_; }

 private:
  ojson seal(ojson record, SecretRecord kind) const;
  ojson unseal(ojson record, SecretRecord kind) const;
  ojson load(const std::string& name) const;
  void save(const std::string& name, const ojson& value);
  std::vector<Schedule> load_schedules() const;
  void save_schedules(const std::vector<Schedule>& list);
  void reload_schedules_if_changed() const;
  struct FolderLock;

  fs::path folder_;
  const userkey::DeferredProtector& protector_;
  Logs& logs_;
  mutable std::mutex mutex_;
  int lock_fd_ = -1;      // ".lock": taken for every read-change-write
  int instance_fd_ = -1;  // "instances/<id>.lock": held while this service runs
  std::string instance_id_;
  std::map<std::string, TimePoint> gone_seen_;  // services found gone at start: their last mark
  // Read again only when the file changed: the scheduler looks at them every second.
  mutable std::vector<Schedule> schedules_;
  mutable std::string schedules_stamp_;
  // Each schedule's request as written to disk, by schedule id: sealing every secret of every
  // schedule again on each save would cost far more than the write itself.
  mutable std::map<std::string, ojson> sealed_requests_;
};

}  // namespace kestro::service
