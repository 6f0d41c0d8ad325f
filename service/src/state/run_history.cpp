// runs.json: the history of the runs of every service of the folder.
#include "state/data_folder.hpp"

#include <algorithm>

#include "state/folder_lock.hpp"

namespace kestro::service {

ojson DataFolder::load_runs() const {
  FolderLock lock(*this);
  return load("runs.json");
}

std::optional<ojson> DataFolder::runs_if_changed(std::string& stamp) const {
  const std::string now_stamp = stamp_of(folder_ / "runs.json");
  if (!stamp.empty() && now_stamp == stamp) return std::nullopt;
  FolderLock lock(*this);
  ojson runs = load("runs.json");
  // Taken as read only once it was: a failed read is tried again at the next look.
  stamp = now_stamp.empty() ? "none" : now_stamp;
  return runs;
}

bool DataFolder::run_over(const std::string& id) const {
  for (const auto& r : load_runs()) {
    if (r.is_object() && r.contains("id") && r["id"] == id) {
      return r.contains("status") && r["status"].is_string() && r["status"] != "Running";
    }
  }
  return false;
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

}  // namespace kestro::service
