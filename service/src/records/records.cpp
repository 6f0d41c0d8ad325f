#include "records/records.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>

namespace kestro::service {
namespace {

const std::array<const char*, 10> kDatabaseKinds = {"SQL Server", "MySQL",       "PostgreSQL", "MongoDB",
                                                    "MariaDB",    "Oracle",      "SQLite",     "Firebird",
                                                    "IBM DB2",    "Other / ODBC"};

[[noreturn]] void fail(const std::string& message) { throw BadRequest(message); }

// The keys of `checked` in the order they came in `in`: each option stands where the
// page first set it, and a schedule entry is handed back as it was received.
ojson in_received_order(const ojson& in, const ojson& checked) {
  ojson out = ojson::object();
  for (auto it = in.begin(); it != in.end(); ++it) {
    if (checked.contains(it.key())) out[it.key()] = checked[it.key()];
  }
  return out;
}

const ojson& object_at(const ojson& value, const std::string& where) {
  if (!value.is_object()) fail(where + " must be a JSON object");
  return value;
}

void copy_text(const ojson& in, ojson& out, const char* key, const std::string& where) {
  if (!in.contains(key)) return;
  const auto& v = in.at(key);
  if (!v.is_string()) fail(where + "." + key + " must be a text");
  out[key] = v;
}

void copy_bool(const ojson& in, ojson& out, const char* key, const std::string& where) {
  if (!in.contains(key)) return;
  const auto& v = in.at(key);
  if (!v.is_boolean()) fail(where + "." + key + " must be true or false");
  out[key] = v;
}

void copy_choice(const ojson& in, ojson& out, const char* key, const std::string& where,
                 std::initializer_list<const char*> choices) {
  if (!in.contains(key)) return;
  const auto& v = in.at(key);
  std::string list;
  for (const char* c : choices) {
    if (v.is_string() && v.get<std::string>() == c) {
      out[key] = v;
      return;
    }
    list += list.empty() ? "" : ", ";
    list += std::string("\"") + c + "\"";
  }
  fail(where + "." + key + " must be one of " + list);
}

bool valid_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool valid_time(const std::string& s) {
  if (s.size() != 5 || s[2] != ':') return false;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return std::stoi(s.substr(0, 2)) < 24 && std::stoi(s.substr(3, 2)) < 60;
}

}  // namespace

bool too_many_days(const ojson& days) {
  if (days.is_number_unsigned())
    return days.get<unsigned long long>() > static_cast<unsigned long long>(kMaxRetentionDays);
  return days.get<long long>() > kMaxRetentionDays;
}

ojson parse_body(const std::string& body) {
  if (body.empty()) fail("the request has no body; a JSON object was expected");
  // Nesting is bounded before parsing: no record of ours is nearly this deep. Brackets
  // inside strings do not count.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        // Not JSON; refused here, before the parser copies the whole string into its message.
        fail("the request body is not valid JSON (at byte " + std::to_string(i + 1) + ")");
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        fail("the request body is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  if (in_string) fail("the request body is not valid JSON (at byte " + std::to_string(body.size()) + ")");
  try {
    return ojson::parse(body);
  } catch (const ojson::parse_error& e) {
    // The parser's own text quotes what it read, a password included: only say where.
    fail("the request body is not valid JSON (at byte " + std::to_string(e.byte) + ")");
  }
}

ojson read_connection_config(const ojson& value, const std::string& where) {
  const auto& in = object_at(value, where);
  ojson out = ojson::object();
  if (!in.contains("databaseType")) fail(where + ".databaseType is missing");
  const auto& kind = in.at("databaseType");
  if (!kind.is_string() || std::find(kDatabaseKinds.begin(), kDatabaseKinds.end(), kind.get<std::string>()) ==
                               kDatabaseKinds.end()) {
    fail(where + ".databaseType must name one of the database kinds (\"SQLite\", \"MySQL\", ...)");
  }
  out["databaseType"] = kind;
  for (const char* key : {"host", "port", "database", "username", "password"}) {
    copy_text(in, out, key, where);
  }
  copy_bool(in, out, "windowsAuth", where);
  copy_bool(in, out, "useConnectionString", where);
  for (const char* key : {"connectionString", "filePath", "server"})
    copy_text(in, out, key, where);
  return out;
}

ojson read_backup_options(const ojson& value, const std::string& where) {
  const auto& in = object_at(value, where);
  ojson out = ojson::object();
  copy_choice(in, out, "destinationType", where, {"local", "cloud"});
  copy_choice(in, out, "cloudProvider", where, {"ftp", "sftp", "s3", "onedrive", "gdrive", "mega"});
  if (in.contains("cloudCredentials")) {
    const std::string w = where + ".cloudCredentials";
    const auto& cc = object_at(in.at("cloudCredentials"), w);
    ojson c = ojson::object();
    for (const char* key : {"host", "port", "username", "password", "path", "accessKey", "secretKey",
                            "bucket", "region", "email", "authToken", "refreshToken"}) {
      copy_text(cc, c, key, w);
    }
    out["cloudCredentials"] = in_received_order(cc, c);
  }
  copy_choice(in, out, "exportFormat", where, {"data", "native"});
  copy_choice(in, out, "backupMode", where, {"schema", "data", "both"});
  copy_bool(in, out, "enableDateFilter", where);
  copy_text(in, out, "dateColumn", where);
  for (const char* key : {"fromDate", "toDate"}) {
    copy_text(in, out, key, where);
    if (out.contains(key)) {
      const auto s = out[key].get<std::string>();
      if (!s.empty() && !valid_date(s)) fail(where + "." + key + " must be a date as YYYY-MM-DD");
    }
  }
  copy_choice(in, out, "compression", where, {"none", "zip", "7zip", "gzip"});
  if (in.contains("encryption")) {
    const std::string w = where + ".encryption";
    const auto& e = object_at(in.at("encryption"), w);
    ojson o = ojson::object();
    copy_bool(e, o, "enabled", w);
    copy_text(e, o, "password", w);
    copy_bool(e, o, "aes256", w);
    out["encryption"] = in_received_order(e, o);
  }
  if (in.contains("schedule")) {
    const std::string w = where + ".schedule";
    const auto& s = object_at(in.at("schedule"), w);
    ojson o = ojson::object();
    copy_choice(s, o, "type", w, {"none", "daily", "weekly", "monthly"});
    copy_text(s, o, "time", w);
    if (o.contains("time")) {
      const auto t = o["time"].get<std::string>();
      if (!t.empty() && !valid_time(t)) fail(w + ".time must be a time as HH:MM (24-hour clock)");
    }
    out["schedule"] = in_received_order(s, o);
  }
  if (in.contains("retention")) {
    const std::string w = where + ".retention";
    const auto& r = object_at(in.at("retention"), w);
    ojson o = ojson::object();
    copy_bool(r, o, "enabled", w);
    if (r.contains("days")) {
      const auto& d = r.at("days");
      if (!d.is_number_integer()) fail(w + ".days must be a whole number");
      o["days"] = d;
    }
    // Nor may more days than the clock can go back make the cut-off wrap into the future.
    if (o.contains("days") && too_many_days(o["days"])) {
      fail(w + ".days must be at most " + std::to_string(kMaxRetentionDays));
    }
    // A retention of zero or fewer days would delete every earlier backup at once.
    if (o.value("enabled", false) && o.contains("days") && o["days"].get<long long>() < 1) {
      fail(w + ".days must be at least 1");
    }
    out["retention"] = in_received_order(r, o);
  }
  copy_bool(in, out, "appendTimestamp", where);
  copy_bool(in, out, "overwrite", where);
  return in_received_order(in, out);
}

ojson read_backup_request(const ojson& value) {
  const auto& in = object_at(value, "the request body");
  if (!in.contains("config")) fail("config is missing");
  ojson out = ojson::object();
  out["config"] = read_connection_config(in.at("config"));
  ojson tables = ojson::array();
  if (in.contains("selectedTables")) {
    const auto& t = in.at("selectedTables");
    if (!t.is_array()) fail("selectedTables must be an array of table names");
    for (const auto& name : t) {
      if (!name.is_string()) fail("selectedTables must be an array of table names");
      tables.push_back(name);
    }
  }
  out["selectedTables"] = tables;
  if (in.contains("destinationPath") && !in.at("destinationPath").is_string()) {
    fail("destinationPath must be a text");
  }
  out["destinationPath"] = in.value("destinationPath", std::string());
  ojson options = in.contains("options") ? read_backup_options(in.at("options")) : ojson::object();
  ojson format_holder = ojson::object();
  copy_choice(in, format_holder, "exportFormat", "request", {"data", "native"});
  out["exportFormat"] = format_holder.contains("exportFormat")
                            ? format_holder["exportFormat"]
                            : ojson(options.value("exportFormat", std::string("data")));
  out["options"] = options;
  return out;
}

TableDataRequest read_table_data_request(const ojson& value) {
  const auto& in = object_at(value, "the request body");
  TableDataRequest r;
  if (!in.contains("config")) fail("config is missing");
  r.config = read_connection_config(in.at("config"));
  if (!in.contains("tableName") || !in.at("tableName").is_string() ||
      in.at("tableName").get<std::string>().empty()) {
    fail("tableName must be the name of a table");
  }
  r.table = in.at("tableName").get<std::string>();
  if (in.contains("page")) {
    if (!in.at("page").is_number_integer() || in.at("page").get<long long>() < 1) {
      fail("page must be a whole number of at least 1");
    }
    r.page = in.at("page").get<long long>();
  }
  if (in.contains("pageSize")) {
    const auto& s = in.at("pageSize");
    if (!s.is_number_integer() || s.get<long long>() < 1 || s.get<long long>() > 10000) {
      fail("pageSize must be a whole number from 1 to 10000");
    }
    r.page_size = s.get<long long>();
  }
  // A page past any row a 64-bit count reaches is as empty as the first page after the last
  // row; the cap keeps page * pageSize, which every engine computes, a number.
  r.page = std::min(r.page, std::numeric_limits<long long>::max() / r.page_size);
  return r;
}

RunOptions run_options(const ojson& request) {
  RunOptions o;
  const ojson& opt = request.at("options");
  o.destination_type = opt.value("destinationType", o.destination_type);
  o.cloud_provider = opt.value("cloudProvider", o.cloud_provider);
  o.export_format = request.value("exportFormat", o.export_format);
  o.backup_mode = opt.value("backupMode", o.backup_mode);
  o.date_filter = opt.value("enableDateFilter", false);
  o.date_column = opt.value("dateColumn", std::string());
  o.from_date = opt.value("fromDate", std::string());
  o.to_date = opt.value("toDate", std::string());
  o.compression = opt.value("compression", o.compression);
  if (opt.contains("encryption")) {
    const auto& e = opt["encryption"];
    o.encrypt = e.value("enabled", false);
    o.password = e.value("password", std::string());
    o.aes256 = e.value("aes256", false);
  }
  if (opt.contains("schedule")) {
    o.schedule_type = opt["schedule"].value("type", o.schedule_type);
    o.schedule_time = opt["schedule"].value("time", std::string());
  }
  if (opt.contains("retention")) {
    o.retention = opt["retention"].value("enabled", false);
    const long long days = opt["retention"].value("days", 30LL);
    o.retention_days = days == 0 ? 30 : std::clamp(days, 1LL, kMaxRetentionDays);
  }
  // Only an explicit false turns the time stamp off.
  o.append_timestamp = !(opt.contains("appendTimestamp") && opt["appendTimestamp"] == false);
  o.overwrite = opt.value("overwrite", false);
  return o;
}

std::string schedule_name(const ojson& request) {
  const ojson& config = request.at("config");
  const std::string database = config.value("database", std::string());
  if (!database.empty()) return database;
  return config.value("filePath", std::string());
}

std::string database_display_name(const ojson& config) {
  if (config.value("databaseType", std::string()) == "SQLite") {
    const std::string path = config.value("filePath", std::string());
    const std::string name = std::filesystem::path(path).filename().string();
    if (!name.empty()) return name;
  }
  const std::string database = config.value("database", std::string());
  return database.empty() ? "Database" : database;
}

ojson message_reply(const std::string& message) {
  ojson r = ojson::object();
  r["message"] = message;
  return r;
}

std::string provider_display_name(const std::string& provider) {
  if (provider == "ftp") return "FTP";
  if (provider == "sftp") return "SFTP";
  if (provider == "s3") return "Amazon S3 (or S3-compatible)";
  if (provider == "onedrive") return "OneDrive";
  if (provider == "gdrive") return "Google Drive";
  if (provider == "mega") return "Mega";
  return provider;
}

std::string not_supported_kind(const std::string& kind) {
  return "The database kind " + kind +
         " is not supported by this build of the backup service (it serves SQLite, PostgreSQL, "
         "MySQL, MariaDB, Firebird and Other / ODBC)";
}

}  // namespace kestro::service
