// The last step of a backup to a remote store: the finished file or folder is uploaded
// under its final name, recorded, and the retention policy is applied on that store.
#pragma once

#include <functional>
#include <string>

#include "stores/backup_ledger.hpp"
#include "stores/destination.hpp"

namespace kestro::service {

struct RemoteUpload {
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

// Uploads and returns where the backup now is ("sftp://user@host:22/backups/name.zip").
// Nothing appears under the final name unless the upload is whole: FTP and SFTP upload to a
// temporary name and rename it; S3 objects are whole by nature. A failed or stopped upload
// removes what it wrote where the store still answers. Throws RemoteError or Stopped.
// `report` gets progress from `from` to `to`.
std::string publish_to_remote(Destination& remote, const RemoteUpload& upload, BackupLedger& store,
                              const std::function<void(int, const std::string&)>& report,
                              const std::function<void(const std::string&, const std::string&)>& log,
                              int from, int to);

}  // namespace kestro::service
