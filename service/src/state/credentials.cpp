// credentials.json: one connection profile for each database kind, its secrets sealed.
#include "state/data_folder.hpp"

#include "state/folder_lock.hpp"

namespace kestro::service {

ojson DataFolder::credentials() const {
  FolderLock lock(*this);
  ojson out = ojson::array();
  // Entries that are not objects or that lack databaseType are skipped, and a secret that cannot
  // be unsealed is dropped from the returned profile.
  for (const auto& entry : load("credentials.json")) {
    if (entry.is_object() && entry.contains("databaseType"))
      out.push_back(unseal(entry, SecretRecord::Connection));
  }
  return out;
}

void DataFolder::save_credential(const ConnectionConfig& config) {
  FolderLock lock(*this);
  ojson list = load("credentials.json");
  ojson kept = ojson::array();
  for (auto& entry : list) {
    // Every other kind keeps its place and its sealed values as read, while the replaced kind
    // moves to the end.
    if (entry.value("databaseType", std::string()) != config.database_type) {
      kept.push_back(entry);
    }
  }
  kept.push_back(seal(config.to_json(), SecretRecord::Connection));
  save("credentials.json", kept);
}

}  // namespace kestro::service
