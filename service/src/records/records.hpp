// The JSON records the page and the service exchange, checked on the way in.
//
// Every reader takes the parsed body and either returns the record, with its keys in
// their declared order and unknown keys dropped, or throws BadRequest naming the first
// thing that is wrong. Absent options are given the defaults the page shows for them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace kestro::service {

class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a request body; BadRequest when it is not JSON or nested deeper than
// kMaxJsonDepth. The message never quotes the body.
inline constexpr int kMaxJsonDepth = 64;
ojson parse_body(const std::string& body);

// ConnectionConfig: "databaseType" required and one of the ten kinds.
ojson read_connection_config(const ojson& value, const std::string& where = "config");

// BackupOptions: checked types and values; the stored form keeps only what was sent.
ojson read_backup_options(const ojson& value, const std::string& where = "options");

// BackupRequest: {"config", "selectedTables", "destinationPath", "exportFormat", "options"}.
ojson read_backup_request(const ojson& value);

struct TableDataRequest {
  ojson config;
  std::string table;
  long long page = 1;
  long long page_size = 500;
};
TableDataRequest read_table_data_request(const ojson& value);

// The options of a run with every absent value replaced by its default.
struct RunOptions {
  std::string destination_type = "local";
  std::string cloud_provider = "ftp";
  std::string export_format = "data";  // "data" or "native"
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
  long long retention_days = 30;
  bool append_timestamp = true;
  bool overwrite = false;
};

// The longest retention: about a hundred years (more would overflow the clock).
inline constexpr long long kMaxRetentionDays = 36500;
// A whole number of days beyond kMaxRetentionDays (also one too big for a long long).
bool too_many_days(const ojson& days);

// From a request already checked by read_backup_request(); retention days bounded to
// 1..kMaxRetentionDays.
RunOptions run_options(const ojson& request);

// The name a schedule is removed by: "config"."database", else "config"."filePath".
std::string schedule_name(const ojson& request);

// The name shown for the database of a run.
std::string database_display_name(const ojson& config);

ojson message_reply(const std::string& message);

// The name shown for a remote store ("ftp" is "FTP", "s3" "Amazon S3 (or S3-compatible)", ...).
std::string provider_display_name(const std::string& provider);
// The message for a database kind this build does not serve.
std::string not_supported_kind(const std::string& kind);

}  // namespace kestro::service
