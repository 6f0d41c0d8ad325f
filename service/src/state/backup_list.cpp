// backups.json: the backups this service made, the only ones retention may delete.
#include "state/data_folder.hpp"

#include "state/folder_lock.hpp"

namespace kestro::service {

// Missing fields are read as empty strings, and a created time that does not parse becomes now(),
// so retention sees that entry as just made. Entries that are not objects are skipped.
std::vector<BackupEntry> DataFolder::backups() const {
  FolderLock lock(*this);
  std::vector<BackupEntry> out;
  for (const auto& e : load("backups.json")) {
    if (!e.is_object()) continue;
    out.push_back({e.value("path", ""), e.value("folder", ""), e.value("database", ""),
                   parse_iso_utc(e.value("created", "")).value_or(now()), e.value("run", "")});
  }
  return out;
}

void DataFolder::add_backup(const BackupEntry& entry) {
  FolderLock lock(*this);
  ojson list = load("backups.json");
  ojson kept = ojson::array();
  // Dropping every entry with the same path keeps each path listed once, and a backup that is
  // added again moves to the end of the list.
  for (auto& e : list) {
    if (e.value("path", "") != entry.path) kept.push_back(e);
  }
  ojson e = ojson::object();
  e["path"] = entry.path;
  e["folder"] = entry.folder;
  e["database"] = entry.database;
  e["created"] = iso_utc(entry.created);
  // An empty run is left out, and backups() reads it back as an empty string.
  if (!entry.run.empty()) e["run"] = entry.run;
  kept.push_back(e);
  save("backups.json", kept);
}

void DataFolder::remove_backup(const std::string& path) {
  FolderLock lock(*this);
  ojson list = load("backups.json");
  ojson kept = ojson::array();
  // A path that is not listed still writes the file again, with the list unchanged.
  for (auto& e : list) {
    if (e.value("path", "") != path) kept.push_back(e);
  }
  save("backups.json", kept);
}

}  // namespace kestro::service
