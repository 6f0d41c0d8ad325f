/*
 * Tests the request readers by feeding literal bodies through parse_body and a reader, then
 * checking either the exact BadRequest text or the typed fields and the kept record. refusal wraps
 * any reader, so a table of body-and-message cases runs in one loop. The cases cover refused
 * bodies that must never quote a password, the first wrong field of a backup request, the
 * defaults, the fields read in and the key order each record keeps, export format precedence,
 * retention bounds, table page bounds and connection profiles.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "records/backup_request.hpp"
#include "records/records.hpp"
#include "records/table_data_request.hpp"

namespace ks = kestro::service;

namespace {

// The text of the BadRequest `read` throws for `body`, or "" when it throws none.
template <class Read>
std::string refusal(Read read, const std::string& body) {
  // parse_body runs inside the try, so its refusals are caught the same way as the reader's.
  try {
    read(ks::parse_body(body));
  } catch (const ks::BadRequest& e) {
    return e.what();
  }
  return "";
}

// One case: a raw body and the exact message expected for it.
struct Refused {
  const char* body;
  const char* message;
};

TEST(RequestRecords, BodiesThatAreNoJsonObjectAreRefusedWithoutQuotingThem) {
  // Byte positions count from 1. "{" ends after byte 1, so the parser reports byte 2. The
  // unterminated string is refused by the pre-scan at the body's length, 21. The trailing comma
  // fails at the closing brace, byte 25. The raw newline at zero-based index 17 is reported as
  // byte 18.
  const Refused cases[] = {
      {"", "the request has no body; a JSON object was expected"},
      {"{", "the request body is not valid JSON (at byte 2)"},
      {R"({"password": "hunter2)", "the request body is not valid JSON (at byte 21)"},
      {R"({"password": "hunter2", })", "the request body is not valid JSON (at byte 25)"},
      {"{\"password\": \"hun\nter2\"}", "the request body is not valid JSON (at byte 18)"},
      {"[]", "the request body must be a JSON object"},
      {"\"text\"", "the request body must be a JSON object"},
  };
  for (const auto& c : cases) {
    const std::string message = refusal(ks::read_backup_request, c.body);
    EXPECT_EQ(message, c.message) << c.body;
    // No message may contain any part of the password text sent in these bodies.
    EXPECT_EQ(message.find("hun"), std::string::npos) << message;
  }
  // Nesting is bounded before the parser sees it; brackets inside texts do not count.
  EXPECT_EQ(refusal(ks::read_backup_request, std::string(65, '[') + std::string(65, ']')),
            "the request body is nested deeper than 64 levels");
  // The 100 brackets sit inside a string, so the depth stays at 1 and the body reaches the reader,
  // which then finds no config.
  EXPECT_EQ(refusal(ks::read_backup_request, "{\"a\": \"" + std::string(100, '[') + "\"}"),
            "config is missing");
  // Exactly 64 levels is the deepest accepted; the 65 levels above fail at the 65th bracket.
  EXPECT_NO_THROW(ks::parse_body(std::string(64, '[') + std::string(64, ']')));
}

TEST(RequestRecords, ABackupRequestNamesItsFirstWrongField) {
  // Each body has one wrong field, and the expected text is the first failure the readers reach,
  // config before options. 2026-02-30 fails because February 2026 has 28 days, "2026-1-05" because
  // it is nine characters, and 18446744073709551615 because too_many_days compares it as unsigned.
  const Refused cases[] = {
      {R"({})", "config is missing"},
      {R"({"config": []})", "config must be a JSON object"},
      {R"({"config": {}})", "config.databaseType is missing"},
      {R"({"config": {"databaseType": "Access"}})",
       R"(config.databaseType must name one of the database kinds ("SQLite", "MySQL", ...))"},
      {R"({"config": {"databaseType": 7}})",
       R"(config.databaseType must name one of the database kinds ("SQLite", "MySQL", ...))"},
      {R"({"config": {"databaseType": "PostgreSQL", "port": 5432}})", "config.port must be a text"},
      {R"({"config": {"databaseType": "SQL Server", "windowsAuth": "yes"}})",
       "config.windowsAuth must be true or false"},
      {R"({"config": {"databaseType": "SQLite"}, "selectedTables": "t"})",
       "selectedTables must be an array of table names"},
      {R"({"config": {"databaseType": "SQLite"}, "selectedTables": ["t", 1]})",
       "selectedTables must be an array of table names"},
      {R"({"config": {"databaseType": "SQLite"}, "destinationPath": 5})", "destinationPath must be a text"},
      {R"({"config": {"databaseType": "SQLite"}, "exportFormat": "sql"})",
       R"(request.exportFormat must be one of "data", "native")"},
      {R"({"config": {"databaseType": "SQLite"}, "options": []})", "options must be a JSON object"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"destinationType": "ftp"}})",
       R"(options.destinationType must be one of "local", "cloud")"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"cloudProvider": "dropbox"}})",
       R"(options.cloudProvider must be one of "ftp", "sftp", "s3", "onedrive", "gdrive", "mega")"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"cloudCredentials": {"port": 21}}})",
       "options.cloudCredentials.port must be a text"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"compression": "rar"}})",
       R"(options.compression must be one of "none", "zip", "7zip", "gzip")"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"enableDateFilter": 1}})",
       "options.enableDateFilter must be true or false"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"fromDate": "2026-02-30"}})",
       "options.fromDate must be a date as YYYY-MM-DD"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"toDate": "2026-1-05"}})",
       "options.toDate must be a date as YYYY-MM-DD"},
      {R"({"config": {"databaseType": "SQLite"},)"
       R"( "options": {"enableDateFilter": true, "fromDate": "2026-02-10", "toDate": "2026-02-09"}})",
       "options.toDate 2026-02-09 is before options.fromDate 2026-02-10: the date range holds no row"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"encryption": "on"}})",
       "options.encryption must be a JSON object"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"encryption": {"password": null}}})",
       "options.encryption.password must be a text"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"schedule": {"type": "hourly"}}})",
       R"(options.schedule.type must be one of "none", "daily", "weekly", "monthly")"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"schedule": {"time": "24:00"}}})",
       "options.schedule.time must be a time as HH:MM (24-hour clock)"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"retention": {"days": 1.5}}})",
       "options.retention.days must be a whole number"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"retention": {"days": 36501}}})",
       "options.retention.days must be at most 36500"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"retention": {"days": 18446744073709551615}}})",
       "options.retention.days must be at most 36500"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"retention": {"enabled": true, "days": 0}}})",
       "options.retention.days must be at least 1"},
      {R"({"config": {"databaseType": "SQLite"}, "options": {"overwrite": "no"}})",
       "options.overwrite must be true or false"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(ks::read_backup_request, c.body), c.message) << c.body;
  // The Connect test's body is the options themselves.
  EXPECT_EQ(refusal([](const ks::ojson& v) { return ks::read_backup_options(v, "the request body"); },
                    R"({"cloudCredentials": {"host": ["h"]}})"),
            "the request body.cloudCredentials.host must be a text");
}

TEST(RequestRecords, AnAbsentOptionHasThePagesDefault) {
  // Only the required databaseType is sent, so every BackupOptions field keeps its default and the
  // options record is an empty object.
  const auto r = ks::read_backup_request(ks::parse_body(R"({"config": {"databaseType": "SQLite"}})"));
  const ks::BackupOptions& o = r.options;
  EXPECT_TRUE(r.selected_tables.empty());
  EXPECT_EQ(r.destination_path, "");
  EXPECT_EQ(r.export_format, "data");
  EXPECT_EQ(o.destination_type, "local");
  EXPECT_EQ(o.cloud_provider, "ftp");
  EXPECT_EQ(o.backup_mode, "both");
  EXPECT_EQ(o.compression, "none");
  EXPECT_FALSE(o.date_filter || o.encrypt || o.aes256 || o.retention || o.overwrite);
  EXPECT_EQ(o.schedule_type, "none");
  EXPECT_EQ(o.schedule_time, "");
  EXPECT_EQ(o.retention_days, 30);
  EXPECT_TRUE(o.append_timestamp);
  // to_record writes selectedTables, destinationPath and exportFormat even when the body lacked
  // them, each with its default.
  EXPECT_EQ(r.to_record().dump(),
            R"({"config":{"databaseType":"SQLite"},"selectedTables":[],"destinationPath":"",)"
            R"("exportFormat":"data","options":{}})");
}

TEST(RequestRecords, ABackupRequestIsReadIntoFields) {
  // Key orders are mixed and unknown keys (junk, extra, color, tenant) are added, to show which
  // order each part of the record keeps. config comes back in its declared order (databaseType,
  // host, password), while the options keep the order received.
  const auto r = ks::read_backup_request(ks::parse_body(R"({
    "options": {"overwrite": true, "exportFormat": "native", "backupMode": "schema", "compression": "7zip",
                "junk": 1, "appendTimestamp": false, "enableDateFilter": true, "dateColumn": "at",
                "fromDate": "2024-02-29", "toDate": "",
                "encryption": {"aes256": true, "password": "pw", "enabled": true, "extra": 0},
                "schedule": {"time": "23:59", "type": "weekly"},
                "retention": {"days": -5},
                "destinationType": "cloud", "cloudProvider": "sftp",
                "cloudCredentials": {"secretKey": "k", "host": "h", "tenant": "t"}},
    "destinationPath": "/backups",
    "selectedTables": ["b", "a", "b"],
    "extra": true,
    "config": {"password": "p", "databaseType": "PostgreSQL", "host": "db", "color": "red"}})"));
  // Duplicate table names are kept, in the order sent.
  EXPECT_EQ(r.selected_tables, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(r.destination_path, "/backups");
  EXPECT_EQ(r.export_format, "native");  // from the options, the request naming none
  const ks::BackupOptions& o = r.options;
  EXPECT_EQ(o.destination_type, "cloud");
  EXPECT_EQ(o.cloud_provider, "sftp");
  EXPECT_EQ(o.backup_mode, "schema");
  EXPECT_EQ(o.compression, "7zip");
  EXPECT_TRUE(o.date_filter);
  EXPECT_EQ(o.date_column, "at");
  EXPECT_EQ(o.from_date, "2024-02-29");
  EXPECT_EQ(o.to_date, "");
  EXPECT_TRUE(o.encrypt && o.aes256);
  EXPECT_EQ(o.password, "pw");
  EXPECT_EQ(o.schedule_type, "weekly");
  EXPECT_EQ(o.schedule_time, "23:59");
  // retention has days but no enabled key, so it is off and the -5 was not refused. The record
  // keeps -5, while the typed value is 1.
  EXPECT_FALSE(o.retention);
  EXPECT_EQ(o.retention_days, 1);  // kept for a retention turned on later, never below a day
  // appendTimestamp was an explicit false, the only value that turns it off.
  EXPECT_FALSE(o.append_timestamp);
  EXPECT_TRUE(o.overwrite);
  // What a schedule keeps: the declared keys in their order, the options as they came,
  // unknown keys gone.
  EXPECT_EQ(
      r.to_record().dump(),
      R"({"config":{"databaseType":"PostgreSQL","host":"db","password":"p"},)"
      R"("selectedTables":["b","a","b"],"destinationPath":"/backups","exportFormat":"native",)"
      R"("options":{"overwrite":true,"exportFormat":"native","backupMode":"schema","compression":"7zip",)"
      R"("appendTimestamp":false,"enableDateFilter":true,"dateColumn":"at","fromDate":"2024-02-29",)"
      R"("toDate":"","encryption":{"aes256":true,"password":"pw","enabled":true},)"
      R"("schedule":{"time":"23:59","type":"weekly"},"retention":{"days":-5},)"
      R"("destinationType":"cloud","cloudProvider":"sftp","cloudCredentials":{"secretKey":"k","host":"h"}}})");
  // A kept schedule is read again at each start: reading what was kept changes nothing.
  EXPECT_EQ(ks::read_backup_request(r.to_record()).to_record().dump(), r.to_record().dump());
}

// Format cases show the request's exportFormat overriding the options'. Day cases show 0 with
// retention off mapped to 30, 36500 as the largest accepted, and absent days as 30.
TEST(RequestRecords, TheRequestsFormatComesBeforeTheOptionsAndRetentionDaysAreBounded) {
  struct Case {
    const char* body;
    const char* format;
    long long days;
  };
  const Case cases[] = {
      {R"({"exportFormat": "data", "options": {"exportFormat": "native"}})", "data", 30},
      {R"({"exportFormat": "native"})", "native", 30},
      {R"({"options": {"retention": {"enabled": false, "days": 0}}})", "data", 30},
      {R"({"options": {"retention": {"enabled": true, "days": 36500}}})", "data", 36500},
      {R"({"options": {"retention": {"enabled": true}}})", "data", 30},
  };
  for (const auto& c : cases) {
    auto body = ks::parse_body(c.body);
    // config is added after parsing, so each body lists only the fields under test.
    body["config"] = {{"databaseType", "MySQL"}};
    const auto r = ks::read_backup_request(body);
    EXPECT_EQ(r.export_format, c.format) << c.body;
    EXPECT_EQ(r.options.retention_days, c.days) << c.body;
  }
}

TEST(RequestRecords, ATableDataRequestIsBoundedToPagesThatCanBeCounted) {
  // tableName is checked before page and pageSize and must be a non-empty text. page must be an
  // integer, so "2" fails, and pageSize must lie between 1 and 10000.
  const Refused cases[] = {
      {R"({"tableName": "t"})", "config is missing"},
      {R"({"config": {"databaseType": "SQLite"}})", "tableName must be the name of a table"},
      {R"({"config": {"databaseType": "SQLite"}, "tableName": ""})", "tableName must be the name of a table"},
      {R"({"config": {"databaseType": "SQLite"}, "tableName": "t", "page": 0})",
       "page must be a whole number of at least 1"},
      {R"({"config": {"databaseType": "SQLite"}, "tableName": "t", "page": "2"})",
       "page must be a whole number of at least 1"},
      {R"({"config": {"databaseType": "SQLite"}, "tableName": "t", "pageSize": 10001})",
       "pageSize must be a whole number from 1 to 10000"},
      {R"({"config": {"databaseType": "SQLite"}, "tableName": "t", "pageSize": 0})",
       "pageSize must be a whole number from 1 to 10000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(ks::read_table_data_request, c.body), c.message) << c.body;

  // Absent page and pageSize take 1 and 500.
  const auto plain = ks::read_table_data_request(
      ks::parse_body(R"({"config": {"databaseType": "SQLite", "filePath": "/a.db"}, "tableName": "t"})"));
  EXPECT_EQ(plain.table, "t");
  EXPECT_EQ(plain.page, 1);
  EXPECT_EQ(plain.page_size, 500);
  EXPECT_EQ(plain.config.to_json().dump(), R"({"databaseType":"SQLite","filePath":"/a.db"})");
  // The largest page with the largest pageSize is capped to max()/10000 = 922337203685477, so page
  // * pageSize stays within a long long.
  const auto far = ks::read_table_data_request(ks::parse_body(
      R"({"config": {"databaseType": "SQLite"}, "tableName": "t", "page": 9223372036854775807, "pageSize": 10000})"));
  EXPECT_EQ(far.page, std::numeric_limits<long long>::max() / 10000);
}

TEST(RequestRecords, AConnectionProfileNamesWhereItWasRead) {
  // from_json takes a where label like the other readers and puts it before the field's path.
  EXPECT_EQ(refusal([](const ks::ojson& v) { return ks::ConnectionConfig::from_json(v, "the request body"); },
                    R"({"host": "db"})"),
            "the request body.databaseType is missing");
  // The unknown "pin" is dropped.
  const auto config = ks::ConnectionConfig::from_json(ks::parse_body(
      R"({"useConnectionString": true, "connectionString": "DSN=x", "databaseType": "Other / ODBC", "pin": 1})"));
  // useConnectionString and connectionString follow databaseType, though they were sent before it:
  // the record keeps the declared order.
  EXPECT_EQ(config.to_json().dump(),
            R"({"databaseType":"Other / ODBC","useConnectionString":true,"connectionString":"DSN=x"})");
}

}  // namespace
