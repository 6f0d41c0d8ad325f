// Where a backup goes: the interface of every destination, the local folder (local/) and the
// remote stores alike. The remote ones are FTP (with explicit TLS when the server offers it),
// SFTP and S3 or an S3-compatible service, all spoken through libcurl (registry.hpp opens
// them). The publish road (publish.hpp) puts a finished backup on any of them.
#pragma once

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files.hpp"

namespace kestro::service {

// A failure of a destination, with a text the operator can act on. It never holds a
// password, a secret key or a token.
class RemoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes sent so far of the current upload.
using UploadProgress = std::function<void(long long sent)>;
// Progress 0..100 and the current step; a line of the run's log ("INFO", "WARN").
using ReportStep = std::function<void(int, const std::string&)>;
using LogLine = std::function<void(const std::string& level, const std::string& text)>;

// A finished backup on its way to the destination.
struct PublishJob {
  fs::path artifact;  // the finished backup file, or a folder of files
  bool is_folder = false;
  std::string base;  // the file name without "_2" and extension
  std::string ext;
  bool overwrite = false;
  std::string run_id;
  std::string database;  // identity of the source database, as kept in backups.json
  bool retention = false;
  long long retention_days = 30;
};

// Where the publish road tells what it does: progress from `from` to `to`.
struct PublishEvents {
  ReportStep report;
  LogLine log;
  int from = 0, to = 100;
};

// The run whose id ends `name` after `marker` (".kestro-part-"): empty unless all that follows
// the marker is a run's id (1 to 64 letters, digits, '-' or '_').
inline std::string run_after(const std::string& name, const std::string& marker) {
  const auto at = name.rfind(marker);
  if (at == std::string::npos) return "";
  const std::string run = name.substr(at + marker.size());
  if (run.empty() || run.size() > 64) return "";
  for (unsigned char c : run) {
    if (!std::isalnum(c) && c != '-' && c != '_') return "";
  }
  return run;
}

class Destination {
 public:
  explicit Destination(const std::atomic<bool>& stop) : stop_(stop) {}
  virtual ~Destination() = default;

  // While cleaning up after a stopped run, the stop no longer aborts transfers.
  void ignore_stop(bool on) { ignore_stop_ = on; }
  bool should_stop() const { return !ignore_stop_ && stop_.load(); }

  // Where the backups go, without any secret: "sftp://user@host:22/backups", "/home/me/backups".
  virtual std::string location() const = 0;
  // The store's name for messages: "the SFTP server 127.0.0.1:22".
  virtual std::string describe() const = 0;

  // The names directly in the folder (S3: of the keys and "folders" starting with `prefix`).
  virtual std::vector<std::string> names(const std::string& prefix) = 0;

  // ---- what the publish road asks of each destination ----
  // Whether `overwrite` may replace what is there under `name`; `own` tells whether it is one
  // of this service's earlier backups.
  virtual bool may_replace(const std::string& name, bool is_folder, const std::function<bool()>& own) = 0;
  // Puts the backup under `name`, `replacing` what is there; nothing appears under the name
  // unless it is whole, and what a failed or stopped attempt wrote is removed where the
  // destination still answers. False when the name was taken meanwhile: the road tries the
  // next. Throws RemoteError or Stopped.
  virtual bool place(const PublishJob& job, const std::string& name, bool replacing,
                     const PublishEvents& events) = 0;
  // What runs of this service keep in the folder only while they work (a work folder, an
  // upload under a temporary name), and what a kill or a lost store leaves there for good:
  // each name with the id of its run. The publish road removes those of runs that are over.
  struct Leftover {
    std::string name;
    std::string run;
  };
  virtual std::vector<Leftover> leftovers() = 0;
  // Removes one of them. RemoteError when it cannot.
  virtual void remove_leftover(const std::string& name) = 0;
  enum class Removed { Deleted, Gone, LeftAlone };
  // Retention: removes the earlier backup `name`. RemoteError when it cannot.
  virtual Removed remove_old(const std::string& name, bool is_folder, const LogLine& log) = 0;
  // Where `name` is, as the operator is shown it: "sftp://user@host:22/backups/name.zip".
  virtual std::string path_of(const std::string& name) const { return location() + "/" + name; }
  // The path under which backups.json keeps a backup of this destination.
  virtual std::string kept_path(const std::string& name, bool is_folder) const = 0;
  // The road's words: its first step, where it works (" on the SFTP server ..." or nothing),
  // the warning for a name it may not replace, the failure when no name is free.
  virtual std::string publish_step() const = 0;
  virtual std::string on_where() const = 0;
  virtual std::string not_replacing(const std::string& name) const = 0;
  virtual std::string no_free_name() const = 0;

 private:
  const std::atomic<bool>& stop_;
  bool ignore_stop_ = false;
};

// A store reached over the network: a backup is uploaded file by file.
class RemoteDestination : public Destination {
 public:
  using Destination::Destination;

  // Logs in and checks that the folder or bucket exists and can be written: a small
  // probe file is written and removed again.
  virtual void probe() = 0;

  // Uploads a local file to `name`, which may be "folder/file" inside the store's folder.
  virtual void put(const fs::path& file, const std::string& name, const UploadProgress& progress) = 0;
  virtual void remove_file(const std::string& name) = 0;
  // A folder of files (a backup that is a folder of CSV files) and everything in it.
  virtual void remove_folder(const std::string& name) = 0;

  // The names in the folder, those that start with "." too (which FTP servers may leave out
  // of the listing that names() asks for).
  virtual std::vector<std::string> all_names() { return names(""); }

  // FTP and SFTP: an upload goes to a temporary name and is renamed at the end. S3 has no
  // renames; an object appears only once it is whole.
  virtual bool renames() const = 0;
  virtual void make_folder(const std::string& name) = 0;
  virtual void rename(const std::string& from, const std::string& to) = 0;

  // FTP and SFTP: the temporary names of uploads, and a replaced backup set aside once its
  // successor holds the name. S3 has none: an object is written under its final name only.
  std::vector<Leftover> leftovers() override;
  // A file, or a folder of files.
  void remove_leftover(const std::string& name) override;
  // Only one of this service's own earlier backups is replaced.
  bool may_replace(const std::string& name, bool is_folder, const std::function<bool()>& own) override;
  // Uploads to a temporary name and renames it (S3: uploads under the name).
  bool place(const PublishJob& job, const std::string& name, bool replacing,
             const PublishEvents& events) override;
  Removed remove_old(const std::string& name, bool is_folder, const LogLine& log) override;
  // Where the name is, and a "/" at the end for a folder.
  std::string kept_path(const std::string& name, bool is_folder) const override;
  std::string publish_step() const override;
  std::string on_where() const override;
  std::string not_replacing(const std::string& name) const override;
  std::string no_free_name() const override;
};

}  // namespace kestro::service
