/*
 * Reads a backup request body in two passes: check_backup_options checks each option and copies
 * only the known keys into a new object, throwing BadRequest at the first bad field, and
 * typed_options turns that checked object into a BackupOptions, giving a default to whatever is
 * absent. read_backup_request checks the config, the tables, the path and the request's own
 * exportFormat, then reads the options the same way. The checked options object is kept in
 * BackupOptions::record. to_record rebuilds the request from the typed fields plus that record, so
 * reading a kept record again gives back the same record.
 */
#include "records/backup_request.hpp"

#include <algorithm>

#include "records/fields.hpp"

namespace kestro::service {

using namespace fields;

// Unsigned numbers are compared as unsigned, so a value like 18446744073709551615, which no long
// long holds, is never converted. Any other integer here is signed and is compared as a long long,
// so negatives always pass this check.
bool too_many_days(const ojson& days) {
  if (days.is_number_unsigned())
    return days.get<unsigned long long>() > static_cast<unsigned long long>(kMaxRetentionDays);
  return days.get<long long>() > kMaxRetentionDays;
}

namespace {

// The checked form of the options: only what was sent, in the order it came.
ojson check_backup_options(const ojson& value, const std::string& where) {
  const auto& in = object_at(value, where);
  ojson out = ojson::object();
  read_destination_settings(in, where, &out);
  copy_choice(in, out, "exportFormat", where, {"data", "native"});
  copy_choice(in, out, "backupMode", where, {"schema", "data", "both"});
  copy_bool(in, out, "enableDateFilter", where);
  copy_text(in, out, "dateColumn", where);
  // An empty date is accepted and means no bound. Only a non-empty text must name a real calendar
  // day.
  for (const char* key : {"fromDate", "toDate"}) {
    copy_text(in, out, key, where);
    if (out.contains(key)) {
      const auto s = out[key].get<std::string>();
      if (!s.empty() && !valid_date(s)) fail(where + "." + key + " must be a date as YYYY-MM-DD");
    }
  }
  // The range is checked only with the filter on and both bounds set. Fixed-width YYYY-MM-DD texts
  // compare as text in calendar order, so "2026-02-09" < "2026-02-10" refuses the request.
  if (out.value("enableDateFilter", false)) {
    const std::string from = out.value("fromDate", std::string()), to = out.value("toDate", std::string());
    if (!from.empty() && !to.empty() && to < from) {
      fail(where + ".toDate " + to + " is before " + where + ".fromDate " + from +
           ": the date range holds no row");
    }
  }
  copy_choice(in, out, "compression", where, {"none", "zip", "7zip", "gzip"});
  // Each nested object is checked like the options themselves. Its known keys are copied, any
  // other key (such as "extra") is dropped, and the result is put back in the order received.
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
      // Only integers pass, so 1.5 fails here. The value is kept as sent, negatives included,
      // because a count below 1 is refused further down only when retention is enabled.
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
  // Puts the checked keys back in the order they came in the body, so the kept record follows the
  // page's own order.
  return in_received_order(in, out);
}

// The typed options of checked ones.
BackupOptions typed_options(ojson opt) {
  // Starts from the struct's defaults. Each value() call falls back to that default when the key
  // is absent, and the types were already fixed by check_backup_options.
  BackupOptions o;
  o.destination_type = opt.value("destinationType", o.destination_type);
  o.cloud_provider = opt.value("cloudProvider", o.cloud_provider);
  o.destination = read_destination_settings(opt);
  o.export_format = opt.value("exportFormat", o.export_format);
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
    // Absent days read as 30. A 0, which can only get here with retention disabled, also becomes
    // 30. Other values are clamped: -5 gives 1, and 36500 stays 36500.
    const long long days = opt["retention"].value("days", 30LL);
    o.retention_days = days == 0 ? 30 : std::clamp(days, 1LL, kMaxRetentionDays);
  }
  // Only an explicit false turns the time stamp off.
  o.append_timestamp = !(opt.contains("appendTimestamp") && opt["appendTimestamp"] == false);
  o.overwrite = opt.value("overwrite", false);
  // The checked object is moved into record last, after every field has been read from it.
  o.record = std::move(opt);
  return o;
}

}  // namespace

BackupOptions read_backup_options(const ojson& value, const std::string& where) {
  return typed_options(check_backup_options(value, where));
}

BackupRequest read_backup_request(const ojson& value) {
  const auto& in = object_at(value, "the request body");
  // config is checked before anything else, so a body without it reports that first.
  if (!in.contains("config")) fail("config is missing");
  BackupRequest r;
  r.config = ConnectionConfig::from_json(in.at("config"));
  if (in.contains("selectedTables")) {
    const auto& t = in.at("selectedTables");
    if (!t.is_array()) fail("selectedTables must be an array of table names");
    for (const auto& name : t) {
      if (!name.is_string()) fail("selectedTables must be an array of table names");
      r.selected_tables.push_back(name.get<std::string>());
    }
  }
  if (in.contains("destinationPath") && !in.at("destinationPath").is_string()) {
    fail("destinationPath must be a text");
  }
  r.destination_path = in.value("destinationPath", std::string());
  // Absent options still go through typed_options, so every default applies and record is an empty
  // object.
  r.options = in.contains("options") ? read_backup_options(in.at("options")) : typed_options(ojson::object());
  ojson format_holder = ojson::object();
  // The request's own exportFormat is checked into a scratch object under the name "request". When
  // present it wins over the options' exportFormat; otherwise the options' value, "data" by
  // default, is used.
  copy_choice(in, format_holder, "exportFormat", "request", {"data", "native"});
  r.export_format = format_holder.value("exportFormat", r.options.export_format);
  return r;
}

ojson BackupRequest::to_record() const {
  ojson out = ojson::object();
  out["config"] = config.to_json();
  // When name_database filled in a database the page never sent, erasing the key and setting it
  // again moves it after the other config keys written by to_json.
  if (database_named_after_fields_) {
    auto& c = out["config"];
    ojson name = c["database"];
    c.erase("database");
    c["database"] = std::move(name);
  }
  out["selectedTables"] = selected_tables;
  out["destinationPath"] = destination_path;
  out["exportFormat"] = export_format;
  out["options"] = options.record;
  return out;
}

std::string BackupRequest::schedule_name() const {
  // An empty database name is treated like an absent one and falls back to the file path. The
  // result is "" when both are absent.
  const std::string database = config.database.value_or("");
  if (!database.empty()) return database;
  return config.file_path.value_or("");
}

void BackupRequest::name_database(const std::string& name) {
  // The flag is set only when no database was sent, and once set it stays set. Renaming a database
  // the page did send leaves it in its place.
  if (!config.database) database_named_after_fields_ = true;
  config.database = name;
}

}  // namespace kestro::service
