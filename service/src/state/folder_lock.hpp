// What the files of the data folder share (state/*.cpp): the folder's lock and the stamp
// that tells a changed file.
#pragma once

#include <sys/file.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "state/data_folder.hpp"

namespace kestro::service {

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

// What tells a changed file from the one read before: inode, size and modification time;
// "" when there is no file.
std::string stamp_of(const fs::path& path);

}  // namespace kestro::service
