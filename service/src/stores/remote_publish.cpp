#include "stores/remote_publish.hpp"

#include <algorithm>
#include <set>

#include "core/errors.hpp"

namespace kestro::service {
namespace {

std::string size_text(long long bytes) {
  char buf[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB", bytes / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / (1024.0 * 1024.0));
  }
  return buf;
}

// The path under which backups.json keeps a remote backup: the store's location, the name,
// and a "/" at the end for a folder.
std::string kept_path(const Destination& remote, const std::string& name, bool is_folder) {
  return remote.location() + "/" + name + (is_folder ? "/" : "");
}

bool is_own_backup(BackupLedger& store, const std::string& path) {
  const auto list = store.backups();
  return std::any_of(list.begin(), list.end(), [&](const BackupEntry& e) { return e.path == path; });
}

void remove_entry(Destination& remote, const std::string& name, bool is_folder) {
  if (is_folder) {
    remote.remove_folder(name);
  } else {
    remote.remove_file(name);
  }
}

void apply_remote_retention(Destination& remote, BackupLedger& store, const RemoteUpload& u,
                            const std::string& keep,
                            const std::function<void(const std::string&, const std::string&)>& log) {
  const TimePoint cutoff = now() - std::chrono::hours(24) * u.retention_days;
  const std::string folder = remote.location();
  int deleted = 0;
  for (const auto& e : store.backups()) {
    if (e.folder != folder || e.database != u.database || e.path == keep || e.created >= cutoff) continue;
    if (e.path.size() <= folder.size() + 1 || e.path.compare(0, folder.size() + 1, folder + "/") != 0)
      continue;
    std::string name = e.path.substr(folder.size() + 1);
    const bool is_folder = !name.empty() && name.back() == '/';
    if (is_folder) name.pop_back();
    // Only ever something directly inside the store's folder.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    try {
      const auto present = remote.names(name);
      if (std::find(present.begin(), present.end(), name) != present.end()) {
        remove_entry(remote, name, is_folder);
        ++deleted;
        log("INFO", "Retention: deleted the old backup " + e.path);
      }
      store.remove_backup(e.path);
    } catch (const RemoteError& err) {
      log("WARN", std::string("Retention: cannot delete ") + e.path + ": " + err.what());
    }
  }
  log("INFO", "Retention (" + std::to_string(u.retention_days) + " days): " + std::to_string(deleted) +
                  " old backup(s) deleted on " + remote.describe());
}

}  // namespace

std::string publish_to_remote(Destination& remote, const RemoteUpload& u, BackupLedger& store,
                              const std::function<void(int, const std::string&)>& report,
                              const std::function<void(const std::string&, const std::string&)>& log,
                              int from, int to) {
  // The files to send: one, or those of the folder (flat, as a backup folder is).
  std::vector<std::pair<fs::path, std::string>> files;
  if (u.is_folder) {
    for (const auto& entry : fs::directory_iterator(u.artifact)) {
      if (entry.is_regular_file()) files.push_back({entry.path(), entry.path().filename().string()});
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back({u.artifact, ""});
  }
  long long total = 0;
  for (const auto& f : files)
    total += static_cast<long long>(fs::file_size(f.first));

  // The final name, checked against what is on the store: without overwrite nothing there is
  // replaced; with it only one of this service's own earlier backups.
  report(from, "Checking " + remote.describe() + "...");
  const auto present_list = remote.names(u.base);
  const std::set<std::string> present(present_list.begin(), present_list.end());
  std::string name;
  bool replacing = false;
  for (int k = 1; k < 10000 && name.empty(); ++k) {
    const std::string candidate = u.base + (k > 1 ? "_" + std::to_string(k) : "") + u.ext;
    if (!present.count(candidate)) {
      name = candidate;
    } else if (u.overwrite) {
      if (is_own_backup(store, kept_path(remote, candidate, u.is_folder))) {
        name = candidate;
        replacing = true;
      } else {
        log("WARN", "Not replacing " + candidate + " on " + remote.describe() +
                        ": it is not an earlier backup of this service; using another name");
      }
    }
  }
  if (name.empty()) throw RemoteError("No free name for the backup on " + remote.describe());

  const std::string target = remote.renames() ? "." + name + ".kestro-part-" + u.run_id : name;
  const std::string what = "Uploading to " + remote.describe();
  long long done_before = 0;
  int last_percent = -1;
  auto progress = [&](long long sent) {
    const long long done = done_before + sent;
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    if (percent == last_percent) return;
    last_percent = percent;
    report(
        from + static_cast<int>((to - from) * (total > 0 ? static_cast<double>(done) / total : 1.0)),
        what + ": " + std::to_string(percent) + " % (" + size_text(done) + " of " + size_text(total) + ")");
  };
  log("INFO", "Uploading " + std::to_string(files.size()) + " file(s), " + size_text(total) + ", to " +
                  remote.location() + "/" + name);

  std::vector<std::string> uploaded;  // S3 keys written so far, for the clean-up
  bool target_exists = false;
  try {
    progress(0);
    if (u.is_folder) {
      if (remote.renames()) {
        target_exists = true;
        remote.make_folder(target);
      }
      for (const auto& [path, file] : files) {
        remote.put(path, target + "/" + file, progress);
        uploaded.push_back(target + "/" + file);
        done_before += static_cast<long long>(fs::file_size(path));
      }
    } else {
      target_exists = true;  // a part of it may be there whatever happens from here
      uploaded.push_back(target);
      remote.put(files.front().first, target, progress);
    }
    if (remote.renames()) {
      if (replacing) {
        // The old backup steps aside first, so the final name is never empty for long and
        // never holds a part; it comes back if the new one cannot take its place.
        const std::string old = "." + name + ".kestro-old-" + u.run_id;
        remote.rename(name, old);
        try {
          remote.rename(target, name);
        } catch (...) {
          try {
            remote.rename(old, name);
          } catch (const std::exception&) {
          }
          throw;
        }
        target_exists = false;
        try {
          remove_entry(remote, old, u.is_folder);
        } catch (const RemoteError& e) {
          log("WARN", "The replaced backup " + old + " could not be deleted: " + e.what());
        }
        log("INFO", "Replaced the earlier backup " + name + " on " + remote.describe());
      } else {
        remote.rename(target, name);
        target_exists = false;
      }
    } else if (replacing && u.is_folder) {
      // S3: files of the old folder that the new one does not have go.
      std::set<std::string> now_there(uploaded.begin(), uploaded.end());
      for (const auto& key : remote.names(name + "/")) {
        if (!now_there.count(key)) remote.remove_file(key);
      }
    }
  } catch (...) {
    // What this run wrote goes, as far as the store still answers; the final name never
    // held a part of it.
    remote.ignore_stop(true);
    try {
      if (remote.renames()) {
        if (target_exists) remove_entry(remote, target, u.is_folder);
      } else if (!replacing) {
        // The names were free: whatever a broken upload may have left under them goes.
        for (const auto& key : uploaded)
          remote.remove_file(key);
      }
    } catch (const std::exception& e) {
      log("WARN", std::string("The partial upload could not be removed from the store: ") + e.what());
    }
    remote.ignore_stop(false);
    throw;
  }

  const std::string kept = kept_path(remote, name, u.is_folder);
  const std::string shown = remote.location() + "/" + name;
  log("INFO", "Backup uploaded as " + shown);
  store.add_backup({kept, remote.location(), u.database, now()});
  if (u.retention) {
    report(to, "Applying the retention policy on " + remote.describe() + "...");
    apply_remote_retention(remote, store, u, kept, log);
  }
  return shown;
}

}  // namespace kestro::service
