#include "state/data_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "core/errors.hpp"
#include "core/secret_fields.hpp"
#include "core/text.hpp"

namespace kestro::service {
namespace {

// What tells a changed file from the one read before: inode, size and modification time.
std::string stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

int open_lock_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ServiceError("cannot open " + path.filename().string() + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

// The in-process mutex, then the folder's lock, shared with every other service of the folder.
struct DataFolder::FolderLock {
  explicit FolderLock(const DataFolder& store) : lock(store.mutex_), fd(store.lock_fd_) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() { ::flock(fd, LOCK_UN); }
  std::lock_guard<std::mutex> lock;
  int fd;
};

DataFolder::DataFolder(fs::path folder, const userkey::DeferredProtector& protector, Logs& logs)
    : folder_(std::move(folder)), protector_(protector), logs_(logs) {
  make_private_dirs(folder_ / "instances");
  ::chmod(folder_.c_str(), 0700);  // a folder made by hand with wider rights is narrowed
  lock_fd_ = open_lock_file(folder_ / ".lock");
  FolderLock lock(*this);
  // Temporary files a killed service left behind; a living one writes them only under the lock.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder_, ec)) {
    if (e.path().filename().string().find(kTempMarker) != std::string::npos) {
      fs::remove(e.path(), ec);
    }
  }
  // Lock files of services that are gone.
  for (const auto& e : fs::directory_iterator(folder_ / "instances", ec)) {
    const std::string id = e.path().stem().string();
    if (e.path().extension() == ".lock" && !instance_alive(id)) fs::remove(e.path(), ec);
  }
  instance_id_ = random_id(16);
  instance_fd_ = open_lock_file(folder_ / "instances" / (instance_id_ + ".lock"));
  if (::flock(instance_fd_, LOCK_EX | LOCK_NB) != 0) {
    throw ServiceError(std::string("cannot lock this service's instance file: ") + std::strerror(errno));
  }
  reload_schedules_if_changed();
}

DataFolder::~DataFolder() {
  if (instance_fd_ >= 0) {
    std::error_code ec;
    fs::remove(folder_ / "instances" / (instance_id_ + ".lock"), ec);
    ::close(instance_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool DataFolder::instance_alive(const std::string& id) const {
  if (id.empty() || id.find('/') != std::string::npos || id.starts_with(".")) return false;
  if (id == instance_id_) return true;
  const int fd = ::open((folder_ / "instances" / (id + ".lock")).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Its service holds the lock for as long as it runs.
  const bool alive = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return alive;
}

ojson DataFolder::seal(ojson record, SecretRecord kind) const {
  for_each_secret(record, kind, [this](ojson& parent, const std::string& key) {
    parent[key] = protector_.protect(parent[key].get<std::string>());
  });
  return record;
}

ojson DataFolder::unseal(ojson record, SecretRecord kind) const {
  for_each_secret(record, kind, [this](ojson& parent, const std::string& key) {
    const auto text = parent[key].get<std::string>();
    if (auto clear = protector_.restore(text)) {
      parent[key] = *clear;
    } else {
      // Sealed with a key this user no longer has, or changed on disk: drop it
      // rather than hand out a garbled password.
      parent.erase(key);
      logs_.warn(std::string("a stored secret (") + key + ") could not be decrypted and was dropped");
    }
  });
  return record;
}

ojson DataFolder::load(const std::string& name) const {
  auto text = read_file(folder_ / name);
  if (!text) return ojson::array();
  try {
    auto value = ojson::parse(*text);
    if (value.is_array()) return value;
  } catch (const std::exception&) {
  }
  logs_.error("the kept file " + name + " is damaged; starting it afresh");
  return ojson::array();
}

void DataFolder::save(const std::string& name, const ojson& value) {
  write_file_atomic(folder_ / name, value.dump(2) + "\n");
}

ojson DataFolder::credentials() const {
  FolderLock lock(*this);
  ojson out = ojson::array();
  for (const auto& entry : load("credentials.json")) {
    if (entry.is_object() && entry.contains("databaseType"))
      out.push_back(unseal(entry, SecretRecord::Connection));
  }
  return out;
}

void DataFolder::save_credential(const ojson& config) {
  FolderLock lock(*this);
  ojson list = load("credentials.json");
  ojson kept = ojson::array();
  for (auto& entry : list) {
    if (entry.value("databaseType", std::string()) != config["databaseType"].get<std::string>()) {
      kept.push_back(entry);
    }
  }
  kept.push_back(seal(config, SecretRecord::Connection));
  save("credentials.json", kept);
}

std::vector<Schedule> DataFolder::load_schedules() const {
  std::vector<Schedule> out;
  for (const auto& entry : load("schedules.json")) {
    if (!entry.is_object() || !entry.contains("request")) continue;
    try {
      Schedule s;
      s.id = entry.value("id", random_id(10));
      // Checked like a request: a file changed by hand cannot feed the scheduler garbage.
      ojson request = unseal(entry["request"], SecretRecord::BackupRequest);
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
      s.request = read_backup_request(request);
      // As written to disk, unless it was changed on the way in.
      if (clamped)
        sealed_requests_.erase(s.id);
      else
        sealed_requests_[s.id] = entry["request"];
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

void DataFolder::reload_schedules_if_changed() const {
  const std::string stamp = stamp_of(folder_ / "schedules.json");
  if (!schedules_stamp_.empty() && stamp == schedules_stamp_) return;
  schedules_ = load_schedules();
  schedules_stamp_ = stamp.empty() ? "none" : stamp;
}

std::vector<Schedule> DataFolder::schedules() const {
  FolderLock lock(*this);
  reload_schedules_if_changed();
  return schedules_;
}

void DataFolder::save_schedule(const BackupRequest& request, TimePoint saved_at) {
  FolderLock lock(*this);
  reload_schedules_if_changed();
  auto list = schedules_;
  const std::string name = request.schedule_name();
  const std::string kind = request.config["databaseType"].get<std::string>();
  std::erase_if(list, [&](const Schedule& s) {
    return s.request.schedule_name() == name && s.request.config["databaseType"].get<std::string>() == kind;
  });
  list.push_back(Schedule{random_id(10), request, saved_at, std::nullopt});
  save_schedules(list);
  schedules_ = std::move(list);
  schedules_stamp_ = stamp_of(folder_ / "schedules.json");
}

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

ojson DataFolder::load_runs() const {
  FolderLock lock(*this);
  return load("runs.json");
}

std::optional<ojson> DataFolder::runs_if_changed(std::string& stamp) const {
  const std::string now_stamp = stamp_of(folder_ / "runs.json");
  if (!stamp.empty() && now_stamp == stamp) return std::nullopt;
  stamp = now_stamp.empty() ? "none" : now_stamp;
  return load("runs.json");
}

void DataFolder::merge_runs(const ojson& records, std::size_t limit) {
  FolderLock lock(*this);
  ojson kept = load("runs.json");
  for (const auto& r : records) {
    auto same = std::find_if(kept.begin(), kept.end(), [&](const ojson& k) {
      return k.is_object() && k.contains("id") && k["id"] == r["id"];
    });
    if (same != kept.end()) {
      *same = r;
    } else {
      kept.push_back(r);
    }
  }
  while (kept.size() > limit) {
    auto oldest = std::find_if(kept.begin(), kept.end(), [](const ojson& k) {
      return !k.is_object() || !k.contains("status") || k["status"] != "Running";
    });
    if (oldest == kept.end()) break;
    kept.erase(oldest);
  }
  save("runs.json", kept);
}

std::vector<BackupEntry> DataFolder::backups() const {
  FolderLock lock(*this);
  std::vector<BackupEntry> out;
  for (const auto& e : load("backups.json")) {
    if (!e.is_object()) continue;
    out.push_back({e.value("path", ""), e.value("folder", ""), e.value("database", ""),
                   parse_iso_utc(e.value("created", "")).value_or(now())});
  }
  return out;
}

void DataFolder::add_backup(const BackupEntry& entry) {
  FolderLock lock(*this);
  ojson list = load("backups.json");
  ojson kept = ojson::array();
  for (auto& e : list) {
    if (e.value("path", "") != entry.path) kept.push_back(e);
  }
  ojson e = ojson::object();
  e["path"] = entry.path;
  e["folder"] = entry.folder;
  e["database"] = entry.database;
  e["created"] = iso_utc(entry.created);
  kept.push_back(e);
  save("backups.json", kept);
}

void DataFolder::remove_backup(const std::string& path) {
  FolderLock lock(*this);
  ojson list = load("backups.json");
  ojson kept = ojson::array();
  for (auto& e : list) {
    if (e.value("path", "") != path) kept.push_back(e);
  }
  save("backups.json", kept);
}

}  // namespace kestro::service
