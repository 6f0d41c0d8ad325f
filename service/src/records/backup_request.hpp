// The records of a backup: its options and the request that names the database, the tables
// and where the backup goes. Read once, checked, into the structs below; what a schedule
// keeps and hands back is the record as checked (to_record()).
#pragma once

#include <string>
#include <vector>

#include "records/records.hpp"
#include "stores/backup_ledger.hpp"
#include "stores/settings.hpp"

namespace kestro::service {

// A whole number of days beyond kMaxRetentionDays (also one too big for a long long).
bool too_many_days(const ojson& days);

// BackupOptions, every absent value replaced by the default the page shows for it.
struct BackupOptions {
  std::string destination_type = "local";  // "local" or "cloud"
  std::string cloud_provider = "ftp";
  std::string export_format = "data";  // the request's own exportFormat comes first
  std::string backup_mode = "both";    // "schema", "data", "both"
  bool date_filter = false;
  std::string date_column;
  std::string from_date;  // "" = no bound
  std::string to_date;
  std::string compression = "none";  // "none", "zip", "7zip", "gzip"
  bool encrypt = false;
  std::string password;
  bool aes256 = false;
  std::string schedule_type = "none";
  std::string schedule_time;  // "HH:MM" or ""
  bool retention = false;
  long long retention_days = 30;  // 1..kMaxRetentionDays
  bool append_timestamp = true;
  bool overwrite = false;
  DestinationSettings destination;  // where the backup goes, and the remote store's credentials

  // The options as checked: only what was sent, each in the order it came, unknown keys
  // dropped. The remote store's settings are read from here.
  ojson record = ojson::object();
};

// BackupOptions; BadRequest naming the first field that is wrong (as `where`.field).
BackupOptions read_backup_options(const ojson& value, const std::string& where = "options");

// BackupRequest: {"config", "selectedTables", "destinationPath", "exportFormat", "options"}.
struct BackupRequest {
  ConnectionConfig config;
  std::vector<std::string> selected_tables;
  std::string destination_path;
  std::string export_format = "data";  // "data" or "native": the request's, else the options'
  BackupOptions options;

  // The request as checked, its keys in their declared order: what a schedule keeps.
  ojson to_record() const;
  // The name a schedule is removed by: "config"."database", else "config"."filePath".
  std::string schedule_name() const;
  // Names the database of a connection given as a connection string, which the schedule is then
  // known by: config.database. A name the page had not sent at all follows the page's fields in
  // the record.
  void name_database(const std::string& name);

 private:
  bool database_named_after_fields_ = false;
};

BackupRequest read_backup_request(const ojson& value);

}  // namespace kestro::service
