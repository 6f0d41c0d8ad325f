// Where a backup goes: the interface of every destination. The remote ones are FTP (with
// explicit TLS when the server offers it), SFTP and S3 or an S3-compatible service, all spoken
// through libcurl (registry.hpp opens them).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files.hpp"

namespace kestro::service {

// A failure of a remote store, with a text the operator can act on. It never holds a
// password, a secret key or a token.
class RemoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes sent so far of the current upload.
using UploadProgress = std::function<void(long long sent)>;

class Destination {
 public:
  explicit Destination(const std::atomic<bool>& stop) : stop_(stop) {}
  virtual ~Destination() = default;

  // While cleaning up after a stopped run, the stop no longer aborts transfers.
  void ignore_stop(bool on) { ignore_stop_ = on; }
  bool should_stop() const { return !ignore_stop_ && stop_.load(); }

  // Where the backups go, without any secret: "sftp://user@host:22/backups".
  virtual std::string location() const = 0;
  // The store's name for messages: "the SFTP server 127.0.0.1:22".
  virtual std::string describe() const = 0;

  // Logs in and checks that the folder or bucket exists and can be written: a small
  // probe file is written and removed again.
  virtual void probe() = 0;

  // The names directly in the folder (S3: of the keys and "folders" starting with `prefix`).
  virtual std::vector<std::string> names(const std::string& prefix) = 0;

  // Uploads a local file to `name`, which may be "folder/file" inside the store's folder.
  virtual void put(const fs::path& file, const std::string& name, const UploadProgress& progress) = 0;
  virtual void remove_file(const std::string& name) = 0;
  // A folder of files (a backup that is a folder of CSV files) and everything in it.
  virtual void remove_folder(const std::string& name) = 0;

  // FTP and SFTP: an upload goes to a temporary name and is renamed at the end. S3 has no
  // renames; an object appears only once it is whole.
  virtual bool renames() const = 0;
  virtual void make_folder(const std::string& name) = 0;
  virtual void rename(const std::string& from, const std::string& to) = 0;

 private:
  const std::atomic<bool>& stop_;
  bool ignore_stop_ = false;
};

}  // namespace kestro::service
