/*
 * Keeps the service's records as JSON files in a private folder. Secrets are sealed through the
 * protector on the way to disk and restored on the way back. One mutex serializes every public
 * method, and each method reads and writes whole files. Schedules are the exception: they are read
 * from disk only in the constructor and served from memory afterwards. Each save rewrites the file
 * and updates the cache of sealed requests, so unchanged requests are not sealed again.
 */
#include "store.hpp"

#include <sys/stat.h>

#include <functional>

namespace kestro::service {
namespace {

// The secret fields of the kept records, as paths of keys.
const std::vector<std::vector<const char*>> kSecretPaths = {
    {"password"},
    {"connectionString"},  // connection strings carry passwords
    {"config", "password"},
    {"config", "connectionString"},
    {"options", "encryption", "password"},
    {"options", "cloudCredentials", "password"},
    {"options", "cloudCredentials", "secretKey"},
    {"options", "cloudCredentials", "authToken"},
    {"options", "cloudCredentials", "refreshToken"},
};

// Visits every string found at any path in kSecretPaths and skips paths whose parents are missing
// or not objects. For {"config":{"password":"x"}}, the path config/password moves the node to
// "config" and calls fn(config, "password"). A one-key path such as {"password"} never enters the
// inner loop and checks the record itself.
void for_each_secret(ojson& record, const std::function<void(ojson&, const char*)>& fn) {
  for (const auto& path : kSecretPaths) {
    ojson* node = &record;
    bool found = true;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      if (!node->is_object() || !node->contains(path[i])) {
        found = false;
        break;
      }
      node = &(*node)[path[i]];
    }
    if (found && node->is_object() && node->contains(path.back()) &&
        (*node)[path.back()].is_string()) {
      fn(*node, path.back());
    }
  }
}

}  // namespace

// The protector is held by reference and must outlive the Store. The schedules are loaded last
// because unsealing them already needs the protector and the logs.
Store::Store(fs::path folder, const userkey::Protector& protector, Logs& logs)
    : folder_(std::move(folder)), protector_(protector), logs_(logs) {
  make_private_dirs(folder_);
  ::chmod(folder_.c_str(), 0700);  // a folder made by hand with wider rights is narrowed
  schedules_ = load_schedules();
}

// Takes the record by value, so the caller's copy keeps its clear secrets while the returned copy
// has each one replaced by the protected text.
ojson Store::seal(ojson record) const {
  for_each_secret(record, [this](ojson& parent, const char* key) {
    parent[key] = protector_.protect(parent[key].get<std::string>());
  });
  return record;
}

// If a secret cannot be restored, only that key is removed and the rest of the record is returned.
// The warning names the key, never its value.
ojson Store::unseal(ojson record) const {
  for_each_secret(record, [this](ojson& parent, const char* key) {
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

// A missing file reads as an empty array and is not logged. Text that does not parse, or that
// parses to something other than an array, is logged and also read as empty, so the next save of
// that name overwrites it.
ojson Store::load(const std::string& name) const {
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

// Written with two-space indentation and a closing newline, and replaced atomically so a reader
// never sees half a file.
void Store::save(const std::string& name, const ojson& value) {
  write_file_atomic(folder_ / name, value.dump(2) + "\n");
}

// Entries without a databaseType are skipped, and every other entry comes back unsealed.
ojson Store::credentials() const {
  std::lock_guard lock(mutex_);
  ojson out = ojson::array();
  for (const auto& entry : load("credentials.json")) {
    if (entry.is_object() && entry.contains("databaseType")) out.push_back(unseal(entry));
  }
  return out;
}

// The config must hold a string databaseType, or get<std::string> throws before anything is
// written. Stored entries without one compare as the empty string and are kept.
void Store::save_credential(const ojson& config) {
  std::lock_guard lock(mutex_);
  ojson list = load("credentials.json");
  ojson kept = ojson::array();
  for (auto& entry : list) {
    if (entry.value("databaseType", std::string()) != config["databaseType"].get<std::string>()) {
      kept.push_back(entry);
    }
  }
  kept.push_back(seal(config));
  save("credentials.json", kept);
}

std::vector<Schedule> Store::load_schedules() {
  std::vector<Schedule> out;
  for (const auto& entry : load("schedules.json")) {
    if (!entry.is_object() || !entry.contains("request")) continue;
    try {
      Schedule s;
      s.id = entry.value("id", random_id(10));
      // Checked like a request: a file changed by hand cannot feed the scheduler garbage.
      s.request = read_backup_request(unseal(entry["request"]));
      // Caches the sealed text exactly as it was read, so a later save writes it back unchanged
      // without sealing again.
      sealed_requests_[s.id] = entry["request"];
      s.saved_at = parse_iso_utc(entry.value("savedAt", std::string())).value_or(now());
      if (entry.contains("lastRun")) s.last_run = parse_iso_utc(entry["lastRun"].get<std::string>());
      out.push_back(std::move(s));
    } catch (const std::exception& e) {
      logs_.error(std::string("a kept schedule is damaged and was skipped: ") + e.what());
    }
  }
  return out;
}

// Schedules with a cached sealed request reuse it, and the others are sealed now and cached. After
// the write, cache entries whose id is no longer in the list are dropped.
void Store::save_schedules(const std::vector<Schedule>& list) {
  ojson out = ojson::array();
  for (const auto& s : list) {
    ojson e = ojson::object();
    e["id"] = s.id;
    e["savedAt"] = iso_utc(s.saved_at);
    if (s.last_run) e["lastRun"] = iso_utc(*s.last_run);
    auto sealed = sealed_requests_.find(s.id);
    if (sealed == sealed_requests_.end()) sealed = sealed_requests_.emplace(s.id, seal(s.request)).first;
    e["request"] = sealed->second;
    out.push_back(std::move(e));
  }
  save("schedules.json", out);
  std::erase_if(sealed_requests_, [&](const auto& kept) {
    return std::none_of(list.begin(), list.end(), [&](const Schedule& s) { return s.id == kept.first; });
  });
}

std::vector<Schedule> Store::schedules() const {
  std::lock_guard lock(mutex_);
  return schedules_;
}

// The new schedule always gets a fresh id. That misses the sealed cache, so it is sealed on save,
// and it starts with no last run even when it replaces an older one.
void Store::save_schedule(const ojson& request, TimePoint saved_at) {
  std::lock_guard lock(mutex_);
  auto list = schedules_;
  const std::string name = schedule_name(request);
  const std::string kind = request["config"]["databaseType"].get<std::string>();
  std::erase_if(list, [&](const Schedule& s) {
    return schedule_name(s.request) == name &&
           s.request["config"]["databaseType"].get<std::string>() == kind;
  });
  list.push_back(Schedule{random_id(10), request, saved_at, std::nullopt});
  save_schedules(list);
  schedules_ = std::move(list);
}

// Removes schedules of every database kind that share the name, and writes the file only when at
// least one was removed.
std::size_t Store::remove_schedules(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto list = schedules_;
  const std::size_t removed =
      std::erase_if(list, [&](const Schedule& s) { return schedule_name(s.request) == name; });
  if (removed > 0) {
    save_schedules(list);
    schedules_ = std::move(list);
  }
  return removed;
}

// Sets the last run of the schedule with that id and saves even when no schedule matches.
void Store::mark_schedule_run(const std::string& id, TimePoint when) {
  std::lock_guard lock(mutex_);
  auto list = schedules_;
  for (auto& s : list) {
    if (s.id == id) s.last_run = when;
  }
  save_schedules(list);
  schedules_ = std::move(list);
}

ojson Store::load_runs() const {
  std::lock_guard lock(mutex_);
  return load("runs.json");
}

// Replaces the whole history with the caller's array.
void Store::save_runs(const ojson& runs) {
  std::lock_guard lock(mutex_);
  save("runs.json", runs);
}

std::vector<BackupEntry> Store::backups() const {
  std::lock_guard lock(mutex_);
  std::vector<BackupEntry> out;
  for (const auto& e : load("backups.json")) {
    if (!e.is_object()) continue;
    // Missing fields read as empty strings, and a missing or unreadable creation time reads as
    // now.
    out.push_back({e.value("path", ""), e.value("folder", ""), e.value("database", ""),
                   parse_iso_utc(e.value("created", "")).value_or(now())});
  }
  return out;
}

// An entry with the same path is replaced and the new one goes at the end, so each path appears
// once.
void Store::add_backup(const BackupEntry& entry) {
  std::lock_guard lock(mutex_);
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

void Store::remove_backup(const std::string& path) {
  std::lock_guard lock(mutex_);
  ojson list = load("backups.json");
  ojson kept = ojson::array();
  for (auto& e : list) {
    if (e.value("path", "") != path) kept.push_back(e);
  }
  save("backups.json", kept);
}

}  // namespace kestro::service
