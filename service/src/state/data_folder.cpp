// The data folder itself: its lock, the instance files of the services that share it, sealing
// of secrets, and the JSON lists its files hold (each list in a file of its own in state/).
#include "state/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/errors.hpp"
#include "core/secret_fields.hpp"
#include "core/text.hpp"
#include "state/folder_lock.hpp"

namespace kestro::service {
namespace {

int open_lock_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ServiceError("cannot open " + path.filename().string() + ": " + std::strerror(errno));
  return fd;
}

}  // namespace
std::string stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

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
  // Lock files of services that are gone; the time each was last marked is all that stays.
  for (const auto& e : fs::directory_iterator(folder_ / "instances", ec)) {
    const std::string id = e.path().stem().string();
    if (e.path().extension() != ".lock" || instance_alive(id)) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) {
      gone_seen_[id] = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    fs::remove(e.path(), ec);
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

void DataFolder::mark_alive() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {at, at};
  ::futimens(instance_fd_, times);
}

std::optional<TimePoint> DataFolder::last_seen(const std::string& id) const {
  const auto it = gone_seen_.find(id);
  if (it != gone_seen_.end()) return it->second;
  // One that went while this service ran (killed): its file stays, with its last mark.
  if (id.empty() || id.find('/') != std::string::npos || id.starts_with(".") || instance_alive(id))
    return std::nullopt;
  struct stat st {};
  if (::stat((folder_ / "instances" / (id + ".lock")).c_str(), &st) != 0) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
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
  // Only a missing file is an empty list; a file that cannot be read fails the caller (read_file
  // throws), so that no save writes the list back without what the file held.
  auto text = read_file(folder_ / name);
  if (!text) return ojson::array();
  try {
    auto value = ojson::parse(*text);
    if (value.is_array()) return value;
  } catch (const std::exception&) {
  }
  // Damaged (changed by hand, or by the disk): the list starts afresh, but what the file held is
  // kept beside it for the user to look at.
  fs::path aside = folder_ / (name + ".damaged-" + file_stamp(now()));
  std::error_code ec;
  fs::rename(folder_ / name, aside, ec);
  logs_.error("the kept file " + name + " is damaged; starting it afresh" +
              (ec ? std::string() : " (the damaged file is kept as " + aside.filename().string() + ")"));
  return ojson::array();
}

void DataFolder::save(const std::string& name, const ojson& value) {
  write_file_atomic(folder_ / name, value.dump(2) + "\n");
}

}  // namespace kestro::service
