// How a backup goes onto a remote store: uploaded file by file to a temporary name and renamed
// into place where the store renames, under its name where it does not (S3).
#include <algorithm>
#include <set>

#include "core/errors.hpp"
#include "stores/destination.hpp"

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

// The temporary name of an upload, and the name a replaced backup steps aside to.
const std::string kPartMarker = ".kestro-part-";
const std::string kOldMarker = ".kestro-old-";
std::string part_name(const std::string& name, const std::string& run) {
  return "." + name + kPartMarker + run;
}
std::string old_name(const std::string& name, const std::string& run) {
  return "." + name + kOldMarker + run;
}

// The backup's name in the temporary or set-aside name `n`, and its run; empty when `n` is none.
std::string backup_of(const std::string& n, const std::string& marker, std::string& run) {
  run = run_after(n, marker);
  if (run.empty() || n.front() != '.' || n.size() <= 1 + marker.size() + run.size()) return "";
  return n.substr(1, n.size() - 1 - marker.size() - run.size());
}

void remove_entry(RemoteDestination& remote, const std::string& name, bool is_folder) {
  if (is_folder) {
    remote.remove_folder(name);
  } else {
    remote.remove_file(name);
  }
}

}  // namespace

bool RemoteDestination::may_replace(const std::string&, bool, const std::function<bool()>& own) {
  return own();
}

std::string RemoteDestination::kept_path(const std::string& name, bool is_folder) const {
  return path_of(name) + (is_folder ? "/" : "");
}

std::string RemoteDestination::publish_step() const { return "Checking " + describe() + "..."; }
std::string RemoteDestination::on_where() const { return " on " + describe(); }
std::string RemoteDestination::not_replacing(const std::string& name) const {
  return "Not replacing " + name + " on " + describe() +
         ": it is not an earlier backup of this service; using another name";
}
std::string RemoteDestination::no_free_name() const { return "No free name for the backup on " + describe(); }

std::vector<Destination::Leftover> RemoteDestination::leftovers() {
  if (!renames()) return {};
  const auto present = all_names();
  const std::set<std::string> there(present.begin(), present.end());
  std::vector<Leftover> out;
  for (const auto& n : present) {
    std::string run;
    if (!backup_of(n, kPartMarker, run).empty()) {
      out.push_back({n, run});
      continue;
    }
    // Without its successor under the name, a replaced backup is the only copy: it stays.
    const std::string replaced = backup_of(n, kOldMarker, run);
    if (!replaced.empty() && there.count(replaced)) out.push_back({n, run});
  }
  return out;
}

void RemoteDestination::remove_leftover(const std::string& name) {
  // The listing does not tell a file from a folder: a folder is what cannot be deleted as a file.
  try {
    remove_file(name);
  } catch (const RemoteError&) {
    remove_folder(name);
  }
}

Destination::Removed RemoteDestination::remove_old(const std::string& name, bool is_folder, const LogLine&) {
  const auto present = names(name);
  if (std::find(present.begin(), present.end(), name) == present.end()) return Removed::Gone;
  remove_entry(*this, name, is_folder);
  return Removed::Deleted;
}

bool RemoteDestination::place(const PublishJob& u, const std::string& name, bool replacing,
                              const PublishEvents& events) {
  const auto& report = events.report;
  const auto& log = events.log;
  const int from = events.from, to = events.to;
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

  const std::string target = renames() ? part_name(name, u.run_id) : name;
  const std::string what = "Uploading to " + describe();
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
                  location() + "/" + name);

  std::vector<std::string> uploaded;  // S3 keys written so far, for the clean-up
  bool target_exists = false;
  try {
    progress(0);
    if (u.is_folder) {
      if (renames()) {
        target_exists = true;
        make_folder(target);
      }
      for (const auto& [path, file] : files) {
        put(path, target + "/" + file, progress);
        uploaded.push_back(target + "/" + file);
        done_before += static_cast<long long>(fs::file_size(path));
      }
    } else {
      target_exists = true;  // a part of it may be there whatever happens from here
      uploaded.push_back(target);
      put(files.front().first, target, progress);
    }
    if (renames()) {
      if (replacing) {
        // The old backup steps aside first, so the final name is never empty for long and
        // never holds a part; it comes back if the new one cannot take its place.
        const std::string old = old_name(name, u.run_id);
        rename(name, old);
        try {
          rename(target, name);
        } catch (...) {
          try {
            rename(old, name);
          } catch (const std::exception&) {
          }
          throw;
        }
        target_exists = false;
        try {
          remove_entry(*this, old, u.is_folder);
        } catch (const RemoteError& e) {
          log("WARN", "The replaced backup " + old + " could not be deleted: " + e.what());
        }
        log("INFO", "Replaced the earlier backup " + name + " on " + describe());
      } else {
        rename(target, name);
        target_exists = false;
      }
    } else if (replacing && u.is_folder) {
      // S3: files of the old folder that the new one does not have go.
      std::set<std::string> now_there(uploaded.begin(), uploaded.end());
      for (const auto& key : names(name + "/")) {
        if (!now_there.count(key)) remove_file(key);
      }
    }
  } catch (...) {
    // What this run wrote goes, as far as the store still answers; the final name never
    // held a part of it.
    ignore_stop(true);
    try {
      if (renames()) {
        if (target_exists) remove_entry(*this, target, u.is_folder);
      } else if (!replacing) {
        // The names were free: whatever a broken upload may have left under them goes.
        for (const auto& key : uploaded)
          remove_file(key);
      }
    } catch (const std::exception& e) {
      log("WARN", std::string("The partial upload could not be removed from the store: ") + e.what());
    }
    ignore_stop(false);
    throw;
  }
  log("INFO", "Backup uploaded as " + location() + "/" + name);
  return true;
}

}  // namespace kestro::service
