#include "runs/run_manager.hpp"

#include <malloc.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "backup/backup.hpp"
#include "core/errors.hpp"
#include "core/secret_fields.hpp"
#include "core/text.hpp"

namespace kestro::service {
namespace {

constexpr std::size_t kHistoryLimit = 1000;

bool valid_run_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// One mutex for writing the history, so that an older picture never replaces a newer one.
std::mutex persist_mutex;

}  // namespace

namespace {

// A run of the kept history as read from the file; false when the record is damaged.
bool read_record(const ojson& r, Run& run) {
  try {
    run.id = r.at("id").get<std::string>();
    run.database_name = r.value("databaseName", "");
    run.database_type = r.value("databaseType", "");
    run.start_time = r.value("startTime", "");
    run.end_time = r.value("endTime", "");
    run.status = r.value("status", "");
    run.progress = r.value("progress", 0);
    run.type = r.value("type", "");
    run.details = r.value("details", "");
    if (r.contains("owner") && r["owner"].is_string()) run.owner = r["owner"].get<std::string>();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

RunManager::RunManager(DataFolder& store, Logs& logs) : store_(store), logs_(logs) {
  ojson history = store_.load_runs();
  end_orphans(history, true);
  std::lock_guard lock(mutex_);
  refresh_locked(history);
  // The logs of runs the history no longer holds (the file trimmed or damaged, or a log left
  // behind by an older build that kept every run's log).
  std::set<std::string> kept;
  for (const auto& r : runs_)
    kept.insert(r->id);
  logs_.keep_only_runs(kept);
  // Removing what killed runs left behind may take long (a folder of gigabytes): it goes on while
  // the service already answers.
  cleaner_ = std::thread([this] { clean_leftovers(); });
}

void RunManager::end_orphans(ojson& history, bool at_start) {
  ojson repaired = ojson::array();
  std::optional<std::vector<BackupEntry>> backups;
  for (auto& r : history) {
    if (!r.is_object() || !r.contains("status") || r["status"] != "Running") continue;
    // A run stays Running while the service that runs it lives (another copy of the program may
    // share this data folder); the run of a service that is gone is over. A record that names no
    // service is an older build's, and over once this service starts.
    const bool named = r.contains("owner") && r["owner"].is_string();
    if (named ? store_.instance_alive(r["owner"]) : !at_start) continue;
    const std::string work =
        r.contains("workFolder") && r["workFolder"].is_string() ? r["workFolder"].get<std::string>() : "";
    if (!work.empty() && fs::path(work).filename().string().starts_with(kPartialPrefix)) {
      {
        std::lock_guard lock(cleaner_mutex_);
        leftovers_.push_back(work);
      }
      cleaner_wake_.notify_all();
    }
    // Killed after its backup was saved and recorded, before its end was written: it is whole.
    if (!backups) {
      try {
        backups = store_.backups();
      } catch (const std::exception& e) {
        logs_.warn(std::string("cannot read the list of backups: ") + e.what());
        backups.emplace();
      }
    }
    const std::string id = r.value("id", std::string());
    auto made = std::find_if(backups->begin(), backups->end(),
                             [&](const BackupEntry& e) { return !id.empty() && e.run == id; });
    if (made != backups->end()) {
      r["status"] = "Completed";
      r["progress"] = 100;
      r["details"] = "Backup completed successfully: " + made->path;
      r["endTime"] = iso_utc(made->created);
    } else {
      r["status"] = "Failed";
      r["details"] = "Backup failed: the backup service stopped before the run finished";
      // Not now, which may be days later: the last time its service was known alive, or no
      // end at all where that is not known.
      const std::string owner = named ? r["owner"].get<std::string>() : "";
      const auto seen = store_.last_seen(owner);
      const auto started = parse_iso_utc(r.value("startTime", std::string()));
      if (seen && (!started || *seen >= *started)) {
        r["endTime"] = iso_utc(*seen);
      } else {
        r.erase("endTime");
      }
    }
    r.erase("workFolder");
    r.erase("owner");
    repaired.push_back(r);
  }
  if (repaired.empty()) return;
  try {
    store_.merge_runs(repaired, kHistoryLimit);
  } catch (const std::exception& e) {
    logs_.error(std::string("cannot keep the run history: ") + e.what());
  }
}

void RunManager::clean_leftovers() {
  std::unique_lock lock(cleaner_mutex_);
  while (true) {
    cleaner_wake_.wait(lock, [&] { return cleaner_stopping_ || !leftovers_.empty(); });
    if (leftovers_.empty()) return;  // stopping, and nothing left to do
    const fs::path folder = leftovers_.front();
    leftovers_.erase(leftovers_.begin());
    lock.unlock();
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) logs_.warn("cannot remove the partial folder " + folder.string() + ": " + ec.message());
    lock.lock();
  }
}

RunManager::~RunManager() {
  shutdown();
  {
    std::lock_guard lock(cleaner_mutex_);
    cleaner_stopping_ = true;
  }
  cleaner_wake_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

void RunManager::refresh_locked(const ojson& history) {
  std::vector<std::shared_ptr<Run>> fresh;
  std::set<std::string> seen;
  for (const auto& r : history) {
    if (!r.is_object()) continue;
    const std::string id = r.contains("id") && r["id"].is_string() ? r["id"].get<std::string>() : "";
    auto own = std::find_if(runs_.begin(), runs_.end(), [&](auto& x) { return x->owned && x->id == id; });
    if (own != runs_.end()) {
      if (seen.insert(id).second) fresh.push_back(*own);
      continue;
    }
    auto run = std::make_shared<Run>();
    if (!read_record(r, *run) || !seen.insert(run->id).second) {
      if (!damaged_reported_) logs_.error("a kept run is damaged and was skipped");
      damaged_reported_ = true;
      continue;
    }
    run->finished = true;  // not ours to follow or stop
    fresh.push_back(run);
  }
  // Ours that the file does not hold (yet, or no longer).
  for (const auto& r : runs_) {
    if (r->owned && !seen.count(r->id)) fresh.push_back(r);
  }
  runs_ = std::move(fresh);
}

void RunManager::refresh() const {
  // Another service's run whose service is gone (killed) is over, though the file did not change.
  bool orphaned = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : runs_) {
      orphaned |=
          !r->owned && r->status == "Running" && !r->owner.empty() && !store_.instance_alive(r->owner);
    }
  }
  std::optional<ojson> history;
  {
    std::lock_guard lock(refresh_mutex_);
    if (orphaned) history_stamp_.clear();
    try {
      history = store_.runs_if_changed(history_stamp_);
    } catch (const std::exception&) {
      return;
    }
  }
  if (!history) return;
  auto* self = const_cast<RunManager*>(this);
  self->end_orphans(*history, false);  // runs of a service that was killed meanwhile
  std::lock_guard lock(mutex_);
  self->refresh_locked(*history);
}

ojson RunManager::record(const Run& run, bool internal) const {
  ojson r = ojson::object();
  r["id"] = run.id;
  r["databaseName"] = run.database_name;
  r["databaseType"] = run.database_type;
  r["startTime"] = run.start_time;
  if (!run.end_time.empty()) r["endTime"] = run.end_time;
  r["status"] = run.status;
  r["progress"] = run.progress;
  r["type"] = run.type;
  r["details"] = run.details;
  if (internal && !run.work_folder.empty()) r["workFolder"] = run.work_folder;
  if (internal && !run.finished) r["owner"] = store_.instance_id();
  return r;
}

void RunManager::persist(const Run& run) {
  std::lock_guard persist_lock(persist_mutex);
  ojson records = ojson::array();
  {
    std::lock_guard lock(mutex_);
    records.push_back(record(run, true));
    // Runs whose last record could not be written go along, so that each reaches the file.
    for (const auto& r : runs_) {
      if (r.get() != &run && unsaved_.count(r->id)) records.push_back(record(*r, true));
    }
  }
  try {
    store_.merge_runs(records, kHistoryLimit);
    std::lock_guard lock(mutex_);
    unsaved_.clear();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mutex_);
      unsaved_.insert(run.id);
    }
    logs_.error(std::string("cannot keep the run history (tried again at the next change): ") + e.what());
  }
}

ojson RunManager::list() const {
  refresh();
  std::lock_guard lock(mutex_);
  ojson out = ojson::array();
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it)
    out.push_back(record(**it, false));
  return out;
}

bool RunManager::exists(const std::string& id) const {
  refresh();
  std::lock_guard lock(mutex_);
  for (const auto& r : runs_) {
    if (r->id == id) return true;
  }
  return false;
}

std::shared_ptr<Run> RunManager::start(const BackupRequest& request, std::string id, const std::string& type,
                                       bool streamed) {
  auto run = std::make_shared<Run>();
  run->streamed = streamed;
  run->owned = true;
  refresh();  // an id is unique across every service of the data folder
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) throw ServiceError("the backup service is shutting down");
    if (id.empty()) {
      do {
        id = random_id(10);
      } while (std::any_of(runs_.begin(), runs_.end(), [&](auto& r) { return r->id == id; }));
    } else if (!valid_run_id(id)) {
      throw BadRequest("runId must be 1 to 64 letters, digits, '-' or '_'");
    } else if (std::any_of(runs_.begin(), runs_.end(), [&](auto& r) { return r->id == id; })) {
      throw BadRequest("a run with the id " + id + " exists already");
    }
    run->id = id;
    run->database_name = database_display_name(request.config);
    run->database_type = request.config.database_type;
    run->start_time = iso_utc(now());
    run->status = "Running";
    run->type = type;
    run->details = "Initializing...";
    runs_.push_back(run);
    while (runs_.size() > kHistoryLimit) {
      auto oldest = std::find_if(runs_.begin(), runs_.end(), [](auto& r) { return r->finished; });
      if (oldest == runs_.end()) break;
      logs_.remove_run((*oldest)->id);  // its log goes with it
      runs_.erase(oldest);
    }
    ++active_;
  }
  for (const auto& s : secret_values(request.to_record(), SecretRecord::BackupRequest))
    logs_.add_secret(s);
  persist(*run);
  logs_.run(run->id, "INFO",
            type + " backup of " + run->database_name + " (" + run->database_type + ") started");
  std::thread([this, run, request] { execute(run, request); }).detach();
  return run;
}

void RunManager::event(Run& run, int progress, const std::string& status, bool complete, bool error) {
  ojson e = ojson::object();
  // Kept in the history and shown: masked as a log line is.
  const std::string shown = logs_.mask(status);
  e["progress"] = progress;
  e["status"] = shown;
  e["isComplete"] = complete;
  e["isError"] = error;
  {
    std::lock_guard lock(mutex_);
    run.progress = progress;
    run.details = shown;
    if (run.streamed) run.events.push_back(std::move(e));
  }
  changed_.notify_all();
}

void RunManager::execute(std::shared_ptr<Run> run, BackupRequest request) {
  int last_progress = -1;
  std::string last_status;
  BackupContext ctx{
      run->id,
      run->stop,
      [&](int progress, const std::string& status) {
        progress = std::clamp(progress, 0, 99);
        if (progress == last_progress && status == last_status) return;
        if (status != last_status) logs_.run(run->id, "INFO", status);
        last_progress = progress;
        last_status = status;
        event(*run, progress, status, false, false);
      },
      [&](const std::string& level, const std::string& text) { logs_.run(run->id, level, text); },
      [&](const std::string& folder) {
        {
          std::lock_guard lock(mutex_);
          run->work_folder = folder;
        }
        persist(*run);
      },
      store_};
  std::string status;
  std::string message;
  try {
    message = run_backup(request, ctx);
    status = "Completed";
  } catch (const Stopped&) {
    std::lock_guard lock(mutex_);
    if (run->stopped_by_user) {
      status = "Stopped";
      message = "Backup stopped by user";
    } else {
      // Ended because the service was told to end (the program quit).
      status = "Failed";
      message = "Backup failed: the backup service stopped before the run finished";
    }
  } catch (const std::exception& e) {
    status = "Failed";
    message = std::string("Backup failed: ") + e.what();
  }
  const bool ok = status == "Completed";
  int progress;
  {
    std::lock_guard lock(mutex_);
    progress = ok ? 100 : run->progress;
  }
  logs_.run(run->id, ok ? "INFO" : (status == "Stopped" ? "WARN" : "ERROR"), message);
  event(*run, progress, message, ok, !ok);
  {
    std::lock_guard lock(mutex_);
    run->status = status;
    run->end_time = iso_utc(now());
    run->work_folder.clear();
    run->finished = true;
  }
  persist(*run);
  for (const auto& s : secret_values(request.to_record(), SecretRecord::BackupRequest))
    logs_.remove_secret(s);
  // A run's buffers, rows and archive state are freed by now; hand the free pages back, or
  // the service keeps the high-water mark of its biggest run for good.
  malloc_trim(0);
  // The last touch of this manager, told under its lock: shutdown() may return, and the
  // manager go, as soon as the lock is free.
  std::lock_guard lock(mutex_);
  --active_;
  changed_.notify_all();
}

RunManager::StopResult RunManager::stop(const std::string& id) {
  std::lock_guard lock(mutex_);
  for (const auto& r : runs_) {
    if (r->id != id) continue;
    if (!r->owned) return StopResult::NotFound;  // another service's run
    if (r->finished) return StopResult::NotRunning;
    r->stopped_by_user = true;
    r->stop = true;
    logs_.run(id, "WARN", "Stop requested");
    return StopResult::Stopping;
  }
  return StopResult::NotFound;
}

std::vector<ojson> RunManager::wait_events(const Run& run, std::size_t seen, bool& finished,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return run.events.size() > seen || run.finished; });
  std::vector<ojson> out(run.events.begin() + static_cast<std::ptrdiff_t>(std::min(seen, run.events.size())),
                         run.events.end());
  finished = run.finished;
  return out;
}

void RunManager::release_events(Run& run) {
  std::lock_guard lock(mutex_);
  run.streamed = false;
  run.events.clear();
  run.events.shrink_to_fit();
}

void RunManager::shutdown() {
  std::shared_ptr<Run> unsaved;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : runs_) {
      if (unsaved_.count(r->id) && r->finished) unsaved = r;
    }
  }
  if (unsaved) persist(*unsaved);  // a last try for records that could not be written before
  std::unique_lock lock(mutex_);
  shutting_down_ = true;
  for (const auto& r : runs_) {
    if (!r->finished) r->stop = true;
  }
  if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return active_ == 0; })) {
    // A run that does not end: the process ends without waiting for it rather than free what
    // its thread still uses. Its record stays "Running" until the next start fails it.
    logs_.error("a run did not end within 20 s of the stop; the service ends without it");
    std::_Exit(0);
  }
}

}  // namespace kestro::service
