/*
 * A folder on this computer as a destination; publishing is done with renames within it. Without
 * replacing, the backup is moved to its name with RENAME_NOREPLACE so that nothing existing is
 * overwritten. Replacing a file uses one rename over it, and an old backup folder is first moved
 * into the run's work folder. Leftovers are the work folders named kPartialPrefix plus a run id.
 * After a successful placement, the destination folder is fsynced so that the new name persists.
 */
#include "stores/local/local_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.hpp"

namespace kestro::service {
namespace {

void sync_folder(const fs::path& folder) {
  // This is best effort: if the folder cannot be opened, nothing is synced and no error is raised.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

class LocalFolder : public Destination {
 public:
  LocalFolder(fs::path folder, fs::path work, const std::atomic<bool>& stop)
      : Destination(stop), dest_(std::move(folder)), work_(std::move(work)) {}

  std::string location() const override { return dest_.string(); }
  std::string describe() const override { return "the folder " + dest_.string(); }
  std::string path_of(const std::string& name) const override { return (dest_ / name).string(); }
  std::string kept_path(const std::string& name, bool) const override { return path_of(name); }

  std::vector<std::string> names(const std::string& prefix) override {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form makes an unreadable folder yield an empty or partial list instead of
    // throwing.
    for (fs::directory_iterator it(dest_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  // A plain file of the name is replaced in one rename; a folder only when it is one of this
  // service's backups.
  bool may_replace(const std::string& name, bool is_folder, const std::function<bool()>& own) override {
    struct stat st {};
    // lstat makes a symlink under the name neither a regular file nor a folder, so it is never
    // replaced; a missing name gives false.
    if (::lstat(path_of(name).c_str(), &st) != 0) return false;
    return is_folder ? S_ISDIR(st.st_mode) && own() : S_ISREG(st.st_mode);
  }

  // Without replacing, nothing that exists is ever replaced (the kernel refuses it, so a file
  // appearing meanwhile is safe too).
  bool place(const PublishJob& job, const std::string& name, bool replacing,
             const PublishEvents& events) override {
    const fs::path target = dest_ / name;
    if (replacing && !job.is_folder) {
      // rename replaces an existing regular file atomically, so the name never shows a partial
      // file.
      if (::rename(job.artifact.c_str(), target.c_str()) != 0) {
        throw RemoteError("Cannot replace " + target.string() + ": " + std::strerror(errno));
      }
      events.log("INFO", "Replaced the existing file " + target.string());
    } else if (replacing) {
      const fs::path old = work_ / "replaced";
      // The old folder must leave the name first, because rename cannot put a folder over a
      // non-empty one.
      if (::rename(target.c_str(), old.c_str()) != 0 || ::rename(job.artifact.c_str(), target.c_str()) != 0) {
        throw RemoteError("Cannot replace " + target.string() + ": " + std::strerror(errno));
      }
      events.log("INFO", "Replaced the earlier backup folder " + target.string());
      // The old folder goes with the work folder.
    } else {
      // RENAME_NOREPLACE makes the kernel refuse with EEXIST when the name exists.
      int rc = ::renameat2(AT_FDCWD, job.artifact.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EINVAL) {
        // A file system without RENAME_NOREPLACE: the check of the names must do.
        struct stat st {};
        // Fallback: an existing name sets errno to EEXIST and rc to -1; otherwise a plain rename
        // runs, which leaves a gap between the check and the rename.
        rc = ::lstat(target.c_str(), &st) == 0 ? (errno = EEXIST, -1)
                                               : ::rename(job.artifact.c_str(), target.c_str());
      }
      // A taken name returns false, and the publish road tries the next name.
      if (rc != 0 && (errno == EEXIST || errno == ENOTEMPTY)) return false;
      if (rc != 0)
        throw RemoteError("Cannot save the backup as " + target.string() + ": " + std::strerror(errno));
    }
    ::chmod(target.c_str(), job.is_folder ? 0700 : 0600);
    sync_folder(dest_);  // the new name itself survives a power cut
    events.log("INFO", "Backup saved as " + target.string());
    return true;
  }

  // The work folders of runs; a run removes its own when it ends, a killed one stays.
  std::vector<Leftover> leftovers() override {
    std::vector<Leftover> out;
    for (const auto& name : names(kPartialPrefix)) {
      struct stat st {};
      // ".kestro-partial-abc_1" gives run "abc_1". For ".kestro-partial-x.kestro-partial-y", rfind
      // gives "y", but the name is not prefix + "y", so it is skipped.
      const std::string run = run_after(name, kPartialPrefix);
      if (!run.empty() && name == kPartialPrefix + run && ::lstat(path_of(name).c_str(), &st) == 0 &&
          S_ISDIR(st.st_mode)) {
        out.push_back({name, run});
      }
    }
    return out;
  }
  void remove_leftover(const std::string& name) override {
    std::error_code ec;
    fs::remove_all(dest_ / name, ec);
    // A name that is already gone counts as removed.
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw RemoteError(path_of(name) + ": " + ec.message());
  }

  Removed remove_old(const std::string& name, bool, const LogLine&) override {
    const fs::path p = dest_ / name;
    struct stat st {};
    // A missing name is Gone; anything that is neither a regular file nor a folder, a symlink for
    // instance, is LeftAlone.
    if (::lstat(p.c_str(), &st) != 0) return Removed::Gone;
    std::error_code ec;
    if (S_ISREG(st.st_mode)) {
      fs::remove(p, ec);
    } else if (S_ISDIR(st.st_mode)) {
      fs::remove_all(p, ec);
    } else {
      return Removed::LeftAlone;
    }
    if (ec) throw RemoteError(ec.message());
    return Removed::Deleted;
  }

  std::string publish_step() const override { return "Saving the backup..."; }
  std::string on_where() const override { return ""; }
  std::string not_replacing(const std::string& name) const override {
    return "Not replacing " + path_of(name) +
           ": it is not an earlier backup of this kind; using another name";
  }
  std::string no_free_name() const override {
    return "No free file name for the backup in " + dest_.string();
  }

 private:
  // dest_ is the destination folder; work_ is the run's folder inside it, which also receives a
  // replaced backup folder as "replaced".
  fs::path dest_, work_;
};

}  // namespace

std::unique_ptr<Destination> open_local_folder(const fs::path& folder, const fs::path& work,
                                               const std::atomic<bool>& stop) {
  return std::make_unique<LocalFolder>(folder, work, stop);
}

}  // namespace kestro::service
