// schedules.json: the saved schedules, each a BackupRequest with its secrets sealed, when it
// was saved and when it last ran.
#include "state/data_folder.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "state/folder_lock.hpp"

namespace kestro::service {

// Reads schedules.json and turns each entry into a Schedule. Non-object entries and entries
// without a request are skipped silently, and an entry that fails to unseal or parse is logged and
// skipped. The sealed text of each entry is cached by id for save_schedules.
std::vector<Schedule> DataFolder::load_schedules() const {
  std::vector<Schedule> out;
  for (const auto& entry : load("schedules.json")) {
    if (!entry.is_object() || !entry.contains("request")) continue;
    try {
      Schedule s;
      s.id = entry.value("id", random_id(10));
      // Checked like a request: a file changed by hand cannot feed the scheduler garbage.
      ojson request = unseal(entry["request"], SecretRecord::BackupRequest);
      // Set when the retention is lowered, because the sealed text on disk then no longer matches
      // the request held in memory.
      bool clamped = false;
      // Saved before retention had its bound: kept, with the longest retention there is.
      if (request.is_object() && request.contains("options") && request["options"].is_object() &&
          request["options"].contains("retention") && request["options"]["retention"].is_object()) {
        auto& r = request["options"]["retention"];
        if (r.contains("days") && r["days"].is_number_integer() && too_many_days(r["days"])) {
          r["days"] = kMaxRetentionDays;
          clamped = true;
          logs_.warn("a kept schedule asked for more retention days than " +
                     std::to_string(kMaxRetentionDays) + "; it keeps backups that long");
        }
      }
      // read_backup_request throws on a request it rejects, which lands in the std::exception
      // handler below and skips the entry. The KeyError handler is placed first so the general one
      // cannot swallow it.
      s.request = read_backup_request(request);
      // As written to disk, unless it was changed on the way in.
      if (clamped)
        sealed_requests_.erase(s.id);
      else
        sealed_requests_[s.id] = entry["request"];
      // A missing or unreadable savedAt becomes the time of loading.
      s.saved_at = parse_iso_utc(entry.value("savedAt", std::string())).value_or(now());
      if (entry.contains("lastRun")) s.last_run = parse_iso_utc(entry["lastRun"].get<std::string>());
      out.push_back(std::move(s));
    } catch (const userkey::KeyError&) {
      // Not the schedule's fault: skipping it would drop it from the file at the next save.
      throw;
    } catch (const std::exception& e) {
      logs_.error(std::string("a kept schedule is damaged and was skipped: ") + e.what());
    }
  }
  return out;
}

// Writes every schedule, reusing the cached sealed request where there is one and sealing and
// caching it otherwise. The pruning runs after the write, so the cache holds only the ids in the
// list.
void DataFolder::save_schedules(const std::vector<Schedule>& list) {
  ojson out = ojson::array();
  for (const auto& s : list) {
    ojson e = ojson::object();
    e["id"] = s.id;
    e["savedAt"] = iso_utc(s.saved_at);
    if (s.last_run) e["lastRun"] = iso_utc(*s.last_run);
    auto sealed = sealed_requests_.find(s.id);
    if (sealed == sealed_requests_.end())
      sealed = sealed_requests_.emplace(s.id, seal(s.request.to_record(), SecretRecord::BackupRequest)).first;
    e["request"] = sealed->second;
    out.push_back(std::move(e));
  }
  save("schedules.json", out);
  std::erase_if(sealed_requests_, [&](const auto& kept) {
    return std::none_of(list.begin(), list.end(), [&](const Schedule& s) { return s.id == kept.first; });
  });
}

// The caller must hold the FolderLock. An empty schedules_stamp_ means the file was never read. A
// missing file is recorded as "none", which differs from the empty stamp of an absent file, so
// every call reads again until the file exists.
void DataFolder::reload_schedules_if_changed() const {
  const std::string stamp = stamp_of(folder_ / "schedules.json");
  if (!schedules_stamp_.empty() && stamp == schedules_stamp_) return;
  schedules_ = load_schedules();
  schedules_stamp_ = stamp.empty() ? "none" : stamp;
}

// Returns a copy, taken under the lock after any changes made by another service of the folder
// have been picked up.
std::vector<Schedule> DataFolder::schedules() const {
  FolderLock lock(*this);
  reload_schedules_if_changed();
  return schedules_;
}

// Reloads first, so a schedule that another service added is not lost from the list written back.
// Any schedule with the same name and database type is replaced.
void DataFolder::save_schedule(const BackupRequest& request, TimePoint saved_at) {
  FolderLock lock(*this);
  reload_schedules_if_changed();
  auto list = schedules_;
  const std::string name = request.schedule_name();
  const std::string& kind = request.config.database_type;
  std::erase_if(list, [&](const Schedule& s) {
    return s.request.schedule_name() == name && s.request.config.database_type == kind;
  });
  // The fresh id misses the sealed cache, so the request is sealed on save, and the replacement
  // starts with no last run.
  list.push_back(Schedule{random_id(10), request, saved_at, std::nullopt});
  save_schedules(list);
  schedules_ = std::move(list);
  // The stamp of the service's own write is recorded, so the next look does not read back what was
  // just saved.
  schedules_stamp_ = stamp_of(folder_ / "schedules.json");
}

// Matches by name alone, across database types, and writes nothing when no schedule matches.
std::size_t DataFolder::remove_schedules(const std::string& name) {
  FolderLock lock(*this);
  reload_schedules_if_changed();
  auto list = schedules_;
  const std::size_t removed =
      std::erase_if(list, [&](const Schedule& s) { return s.request.schedule_name() == name; });
  if (removed > 0) {
    save_schedules(list);
    schedules_ = std::move(list);
    schedules_stamp_ = stamp_of(folder_ / "schedules.json");
  }
  return removed;
}

// Marks and saves the due schedules in one hold of the folder lock. Another service that takes the
// lock afterwards reloads and sees the new lastRun values. The returned copies carry the new last
// run. When nothing is due, the file is left alone.
std::vector<Schedule> DataFolder::claim_due(TimePoint when,
                                            const std::function<bool(const Schedule&)>& is_due) {
  FolderLock lock(*this);
  reload_schedules_if_changed();
  auto list = schedules_;
  std::vector<Schedule> claimed;
  for (auto& s : list) {
    if (!is_due(s)) continue;
    s.last_run = when;
    claimed.push_back(s);
  }
  if (claimed.empty()) return claimed;
  save_schedules(list);
  schedules_ = std::move(list);
  schedules_stamp_ = stamp_of(folder_ / "schedules.json");
  return claimed;
}

}  // namespace kestro::service
