// Backups: streamed runs, formats, archives, encryption, file names, stopping and retention.
#include <regex>
#include <sstream>

#include "service_fixture.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

// ---- backups ------------------------------------------------------------------------

TEST_F(ServiceTest, StreamedRunReportsEveryTableAndEndsComplete) {
  // Each event of the stream is checked four ways: it must carry exactly four keys in a fixed
  // order, progress must never go down, every table must be named in some status, and only the
  // last event may end the run.
  ServiceProcess svc(dir_.path());
  const auto events = stream_backup(svc, backup_request(db_, dir_ / "out"));
  ASSERT_GE(events.size(), 3u);
  int last = 0;
  for (const auto& e : events) {
    std::vector<std::string> keys;
    // The keys are collected in the order the parsed object keeps them, so the comparison below
    // checks their order as well as their names.
    for (auto it = e.begin(); it != e.end(); ++it)
      keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"progress", "status", "isComplete", "isError"}));
    EXPECT_GE(e["progress"].get<int>(), last);
    last = e["progress"];
  }
  // A table counts only when its name appears in double quotes inside a status. The name with a
  // quote in it must show up as "it's a table" in full.
  for (const char* table : {"customers", "orders", "audit", "it's a table"}) {
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const json& e) {
      return e["status"].get<std::string>().find(std::string("\"") + table + "\"") != std::string::npos;
    })) << table;
  }
  // Every event but the last has both flags false, so a reader can treat the first event with
  // either flag set as the end.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_FALSE(events[i]["isComplete"].get<bool>() || events[i]["isError"].get<bool>());
  }
  EXPECT_TRUE(events.back()["isComplete"].get<bool>());
  EXPECT_FALSE(events.back()["isError"].get<bool>());
  EXPECT_EQ(events.back()["progress"], 100);

  // Listed in the history as well.
  const json runs = json::parse(svc.get("/api/backup/runs")->body);
  // One streamed run gives exactly one history entry, typed Manual and named after the database
  // file, with an end time set.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "Completed");
  EXPECT_EQ(runs[0]["type"], "Manual");
  EXPECT_EQ(runs[0]["databaseName"], "shop.db");
  EXPECT_EQ(runs[0]["progress"], 100);
  EXPECT_FALSE(runs[0].value("endTime", "").empty());
}

TEST_F(ServiceTest, CsvExportReadsBackAsTheTable) {
  ServiceProcess svc(dir_.path());
  // With appendTimestamp false, the export goes into a folder named after the database file
  // without its extension: shop.db gives out/shop.
  const auto events = stream_backup(svc, backup_request(db_, dir_ / "out", {{"appendTimestamp", false}}));
  ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
  const fs::path folder = dir_ / "out" / "shop";
  ASSERT_TRUE(fs::is_directory(folder));
  // Each table is one CSV. The table whose name holds a quote gets a file name with "_" in place
  // of the quote and a suffix after "~". The expected name is fixed, so the suffix must be the
  // same on every run.
  EXPECT_EQ(list_folder(folder), (std::vector<std::string>{"audit.csv", "big_orders.csv", "customers.csv",
                                                           "it_s a table~7c09d2a1.csv", "manifest.json",
                                                           "orders.csv", "schema-after.sql", "schema.sql"}));
  const auto rows = read_csv(folder / "customers.csv");
  ASSERT_EQ(rows.size(), 5u);
  // The first row holds the column names.
  EXPECT_EQ(rows[0], (Row{"id", "name", "email", "score", "photo", "joined"}));
  // A comma and quotes survive CSV quoting, and the blob's bytes come back as a text marked
  // "base64:".
  EXPECT_EQ(rows[1],
            (Row{"1", "Ada, \"the first\"", "ada@example.com", "9.5", "base64:AP8Q", "2024-01-15 10:00:00"}));
  // Row uses nullopt for a NULL field and "" for an empty text, so the CSV must tell the two
  // apart.
  EXPECT_EQ(rows[2], (Row{"2", std::nullopt, "", std::nullopt, std::nullopt, "2024-03-01"}));
  // A newline inside a field stays within one row.
  EXPECT_EQ(rows[3], (Row{"3", "Línea\ndos", "l@example.com", "-0.25", "base64:", "2024-06-30T23:59:59"}));
  // A very large real keeps its exponent form.
  EXPECT_EQ(rows[4][3], "1e+300");
  // No INTEGER PRIMARY KEY: the row id goes first.
  const auto quoted = read_csv(folder / "it_s a table~7c09d2a1.csv");
  EXPECT_EQ(quoted,
            (std::vector<Row>{{"rowid", "a column", "n"}, {"1", "x", "1"}, {"2", "y", std::nullopt}}));

  // The schema rebuilds the database: the tables and views, then what waits for the rows.
  const fs::path rebuilt = dir_ / "rebuilt.db";
  // Both scripts are read in turn into a fresh database by the sqlite3 program, schema.sql before
  // schema-after.sql. A script that fails stops the test.
  for (const char* file : {"schema.sql", "schema-after.sql"}) {
    const auto r =
        run_program({"/usr/bin/sqlite3", rebuilt.string(), ".read '" + (folder / file).string() + "'"});
    ASSERT_EQ(r.code, 0) << file << ": " << r.err;
  }
  // The seven names cover the tables and the other objects of the source. The doubled quote in
  // 'it''s a table' is SQL's escape for a single quote.
  EXPECT_EQ(
      query(rebuilt,
            "SELECT count(*) FROM sqlite_schema WHERE name IN "
            "('customers','orders','audit','it''s a table','big_orders','customers_name','orders_audit')")[0]
                                                                                                          [0],
      "7");
}

TEST_F(ServiceTest, BackupOptionsShapeTheFiles) {
  ServiceProcess svc(dir_.path());
  struct Case {
    const char* name;
    json options;
    json tables;
    const char* file;                   // name of the result in the destination
    std::vector<std::string> contents;  // names inside an archive, sorted
  };
  // Each case gives one result file whose extension follows the compression. For archives, the
  // sorted names inside must match exactly. Data mode drops both .sql files; schema mode drops
  // every CSV.
  const std::vector<Case> cases = {
      {"data only, zip",
       {{"backupMode", "data"}, {"compression", "zip"}},
       json::array(),
       "shop.zip",
       {"audit.csv", "big_orders.csv", "customers.csv", "it_s a table~7c09d2a1.csv", "manifest.json",
        "orders.csv"}},
      {"schema only, gzip",
       {{"backupMode", "schema"}, {"compression", "gzip"}},
       json::array(),
       "shop.tar.gz",
       {"manifest.json", "schema-after.sql", "schema.sql"}},
      {"chosen tables, 7zip",
       {{"compression", "7zip"}},
       json::array({"orders", "big_orders"}),
       "shop.7z",
       {"big_orders.csv", "manifest.json", "orders.csv", "schema-after.sql", "schema.sql"}},
      {"native, gzip",
       {{"exportFormat", "native"}, {"compression", "gzip"}},
       json::array(),
       "shop.db.gz",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the vector, taken from its address, names a separate folder (out-0,
    // out-1, ...), so each destination holds only its own result.
    const fs::path dest = dir_ / (std::string("out-") + std::to_string(&c - cases.data()));
    json options = c.options;
    options["appendTimestamp"] = false;
    const auto events = stream_backup(svc, backup_request(db_, dest, options, c.tables));
    ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
    EXPECT_EQ(list_folder(dest), std::vector<std::string>{c.file});
    // The native gzip case is a single compressed database, with no list of names to check.
    if (c.contents.empty()) continue;
    const auto listing = sevenzip({"l", "-ba", "-slt", (dest / c.file).string()});
    ASSERT_EQ(listing.code, 0) << listing.out << listing.err;
    std::vector<std::string> names;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
      // With -slt, 7z prints one "Path = " line per entry; the seven characters of that prefix are
      // cut off.
      if (line.rfind("Path = ", 0) == 0) names.push_back(line.substr(7));
    }
    // For a .tar.gz, tar lists the files instead, since 7z sees only the tar inside.
    if (names.size() == 1 && names[0] == "shop.tar") {  // 7z sees the gzip layer first
      const auto tar = run_program({"/usr/bin/tar", "-tzf", (dest / c.file).string()});
      names.clear();
      std::istringstream t(tar.out);
      for (std::string line; std::getline(t, line);)
        names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.contents);
  }
}

TEST_F(ServiceTest, NonAsciiTableNamesSurviveEveryArchive) {
  const fs::path db = dir_ / "ünï.db";
  {
    // The name of the database file and the table's name hold non-ASCII characters.
    const auto r = run_program({"/usr/bin/sqlite3", db.string(),
                                "CREATE TABLE \"Grüße 東京\"(x); INSERT INTO \"Grüße 東京\" VALUES (1);"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // A plain "C" locale must not lose the names.
  ServiceProcess svc(dir_.path(), {{"LANG", "C"}, {"LC_ALL", "C"}});
  for (const char* compression : {"zip", "7zip", "gzip"}) {
    SCOPED_TRACE(compression);
    const fs::path dest = dir_ / (std::string("out-") + compression);
    auto events =
        stream_backup(svc, backup_request(db, dest, {{"compression", compression}, {"backupMode", "data"}}));
    ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
    const fs::path file = only_file(dest);
    // With the default time stamp, the archive's name is the database's stem, an underscore and
    // the stamp.
    EXPECT_TRUE(file.filename().string().starts_with("ünï_")) << file;
    // The listings run under C.UTF-8, so the tools themselves print the names as UTF-8 and the
    // search below can find them.
    const auto listing =
        std::string(compression) == "gzip"
            ? run_program({"/usr/bin/tar", "-tzf", file.string()}, {{"LC_ALL", "C.UTF-8"}})
            : run_program({"/usr/bin/7z", "l", "-ba", "-slt", file.string()}, {{"LC_ALL", "C.UTF-8"}});
    EXPECT_NE(listing.out.find("Grüße 東京.csv"), std::string::npos) << listing.out;
  }
}

TEST_F(ServiceTest, NativeBackupIsASqliteDatabase) {
  ServiceProcess svc(dir_.path());
  // The whole database.
  auto events = stream_backup(svc, backup_request(db_, dir_ / "whole", {{"exportFormat", "native"}}));
  ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
  const fs::path whole = only_file(dir_ / "whole");
  EXPECT_TRUE(whole.filename().string().starts_with("shop_"));
  EXPECT_EQ(whole.extension(), ".db");
  EXPECT_EQ(query(whole, "PRAGMA integrity_check")[0][0], "ok");
  EXPECT_EQ(query(whole, "SELECT count(*) FROM customers")[0][0], "4");
  // The blob's bytes are compared as hex, so every byte must have come through unchanged.
  EXPECT_EQ(query(whole, "SELECT hex(photo) FROM customers WHERE id = 1")[0][0], "00FF10");
  EXPECT_EQ(query(whole, "SELECT count(*) FROM big_orders")[0][0], "3");

  // One table, the rows of a date range, compressed with 7-Zip.
  json options = {{"exportFormat", "native"}, {"compression", "7zip"},    {"enableDateFilter", true},
                  {"dateColumn", "placed"},   {"fromDate", "2024-02-01"}, {"toDate", "2024-03-31"}};
  // Only "orders" is chosen, limited to the placed dates in the range. Ids 2, 3 and 5 are the ones
  // expected in the copy.
  events = stream_backup(svc, backup_request(db_, dir_ / "part", options, json::array({"orders"})));
  ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
  const fs::path archive = only_file(dir_ / "part");
  EXPECT_EQ(archive.extension(), ".7z");
  const auto x = sevenzip({"x", "-y", "-o" + (dir_ / "unpacked").string(), archive.string()});
  ASSERT_EQ(x.code, 0) << x.out;
  const auto files = list_folder(dir_ / "unpacked");
  ASSERT_EQ(files.size(), 1u);
  const fs::path copy = dir_ / "unpacked" / files[0];
  EXPECT_EQ(query(copy, "SELECT group_concat(id) FROM (SELECT id FROM orders ORDER BY id)")[0][0], "2,3,5");
  // A table that was not chosen is dropped from the native copy.
  EXPECT_TRUE(query(copy, "SELECT name FROM sqlite_schema WHERE name = 'customers'").empty());
  // Pruning the copy fired no trigger.
  EXPECT_TRUE(query(copy, "SELECT name FROM sqlite_schema WHERE name = 'audit'").empty());
  // orders_audit stays in the copy's schema although the table audit is gone.
  EXPECT_EQ(query(copy, "SELECT count(*) FROM sqlite_schema WHERE name = 'orders_audit'")[0][0], "1");
  // Schema only: every object, no rows. Data only: tables and rows, nothing else.
  struct Mode {
    const char* mode;
    const char* objects;  // names in the copy, sorted
    const char* customers;
  };
  // Schema mode keeps every object but no customer rows. Data mode keeps the four tables with
  // their rows and drops big_orders, customers_name and orders_audit.
  const Mode modes[] = {
      {"schema", "audit,big_orders,customers,customers_name,it's a table,orders,orders_audit", "0"},
      {"data", "audit,customers,it's a table,orders", "4"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    const fs::path dest = dir_ / (std::string("mode-") + m.mode);
    events =
        stream_backup(svc, backup_request(db_, dest, {{"exportFormat", "native"}, {"backupMode", m.mode}}));
    ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
    const fs::path file = only_file(dest);
    EXPECT_EQ(query(file,
                    "SELECT group_concat(name) FROM (SELECT name FROM sqlite_schema "
                    "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)")[0][0],
              m.objects);
    EXPECT_EQ(query(file, "SELECT count(*) FROM customers")[0][0], m.customers);
    // audit stays empty in both modes.
    EXPECT_EQ(query(file, "SELECT count(*) FROM audit")[0][0], "0");
  }

  // The source is untouched.
  EXPECT_EQ(query(db_, "SELECT count(*) FROM orders")[0][0], "5");
  EXPECT_EQ(query(db_, "SELECT count(*) FROM audit")[0][0], "0");
}

TEST_F(ServiceTest, DateFilterKeepsRowsInRangeAndRefusesAFilterThatCanSelectNoRow) {
  ServiceProcess svc(dir_.path());
  // An empty toDate leaves the range open at its end, so every order from fromDate onward is kept.
  const json options = {{"appendTimestamp", false}, {"backupMode", "data"},     {"enableDateFilter", true},
                        {"dateColumn", "placed"},   {"fromDate", "2024-02-01"}, {"toDate", ""}};
  auto events = stream_backup(svc, backup_request(db_, dir_ / "out", options, json::array({"orders"})));
  ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
  const auto orders = read_csv(dir_ / "out" / "shop" / "orders.csv");
  std::vector<std::string> ids;
  // Row 0 is the header, so ids are read from row 1 on.
  for (std::size_t i = 1; i < orders.size(); ++i)
    ids.push_back(*orders[i][0]);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4", "5"}));  // 5 is stored as Unix seconds (2024-03-01)

  // Refused when the request comes: the run is never started, and a schedule never saved.
  struct Refused {
    const char* what;
    json changes;
    const char* reason;
  };
  // Each of these is caught when the request arrives: a reversed range, a date in another order, a
  // word, and day 29 of month 2 in a year without it. Each must give 400 with the exact message.
  const Refused refused[] = {
      {"a range that ends before it starts",
       {{"fromDate", "2025-12-17"}, {"toDate", "2025-12-01"}},
       "options.toDate 2025-12-01 is before options.fromDate 2025-12-17: the date range holds no row"},
      {"a day-first date", {{"fromDate", "17/12/2025"}}, "options.fromDate must be a date as YYYY-MM-DD"},
      {"a word", {{"toDate", "yesterday"}}, "options.toDate must be a date as YYYY-MM-DD"},
      {"a day the calendar lacks", {{"toDate", "2025-02-29"}}, "options.toDate must be a date as YYYY-MM-DD"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    json o = options;
    o.update(r.changes);
    json request = backup_request(db_, dir_ / "refused", o, json::array({"orders"}));
    // The same request is also posted as a schedule, with a daily schedule added. It must be
    // refused with the same message, so neither endpoint checks dates differently.
    for (const char* path : {"/api/backup", "/api/schedule"}) {
      if (std::string(path) == "/api/schedule")
        request["options"]["schedule"] = {{"type", "daily"}, {"time", "02:30"}};
      auto res = svc.post(path, request);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << path;
      EXPECT_EQ(json::parse(res->body)["message"], r.reason) << path;
    }
  }
  // Neither endpoint left a trace: no destination folder was made and no schedule was saved.
  EXPECT_FALSE(fs::exists(dir_ / "refused"));
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body), json::array());
  // Switched off, the filter's values are kept but ask for nothing.
  json off = options;
  // With the filter off, even a reversed range completes.
  off.update({{"enableDateFilter", false}, {"fromDate", "2025-12-17"}, {"toDate", "2025-12-01"}});
  EXPECT_TRUE(stream_backup(svc, backup_request(db_, dir_ / "off", off)).back()["isComplete"].get<bool>());

  // Refused once the tables are known, before anything is written.
  struct Failed {
    const char* what;
    json changes;
    json tables;
    const char* reason;
  };
  // These pass the request checks and fail only once the run has read the tables. They come back
  // as a final error event, and the destination stays empty.
  const Failed failed[] = {
      {"a table without the column", json::object(), json::array({"orders", "it's a table"}),
       "The table \"it's a table\" has no column \"placed\" to filter by date: choose only tables that have "
       "it, "
       "or turn the date filter off"},
      {"no table with the column",
       {{"dateColumn", "no_such_column"}},
       json::array({"orders", "customers"}),
       "The tables \"orders\", \"customers\" have no column \"no_such_column\" to filter by date"},
  };
  for (const auto& f : failed) {
    SCOPED_TRACE(f.what);
    json o = options;
    o.update(f.changes);
    events = stream_backup(svc, backup_request(db_, dir_ / "failed", o, f.tables));
    EXPECT_TRUE(events.back()["isError"].get<bool>()) << events.back().dump();
    EXPECT_NE(events.back()["status"].get<std::string>().find(f.reason), std::string::npos)
        << events.back().dump();
    EXPECT_TRUE(list_folder(dir_ / "failed").empty());
  }
}

TEST_F(ServiceTest, LogLinesAreInTheUsersZoneWithItsOffset) {
  // A zone of its own, without summer time: five and a half hours east of UTC.
  ServiceProcess svc(dir_.path(), {{"TZ", "<+0530>-5:30"}});
  // A run started with runId answers 202 and continues in the background; wait_run then polls
  // until it ends.
  ASSERT_EQ(svc.post("/api/backup?runId=zoned", backup_request(db_, dir_ / "out"))->status, 202);
  const json done = wait_run(svc, "zoned");
  ASSERT_EQ(done["status"], "Completed") << done.dump();
  const std::string text = json::parse(svc.get("/api/logs/zoned")->body)["logs"];
  std::istringstream lines(text);
  int seen = 0;
  // Every log line must have millisecond precision, the +05:30 offset and one of three levels in
  // brackets.
  const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+05:30 \[(INFO|WARN|ERROR)\] .*)");
  for (std::string line; std::getline(lines, line); ++seen)
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  // More than one line must have been logged, so the check above cannot pass on an empty log.
  EXPECT_GT(seen, 1) << text;
  // The history keeps its times in UTC, which the page shows in the user's zone.
  EXPECT_TRUE(done["startTime"].get<std::string>().ends_with("Z")) << done.dump();
}

TEST_F(ServiceTest, EncryptedZipOpensOnlyWithItsPassword) {
  ServiceProcess svc(dir_.path());
  struct Case {
    const char* name;
    json options;
    const char* method;  // as 7-Zip reports it
    const char* ext;
  };
  // The "none" case sends no compression and still ends up as an AES-256 zip. The gzip case wraps
  // its .tar.gz in an encrypted zip, hence .tar.gz.zip.
  const Case cases[] = {
      {"zip",
       {{"compression", "zip"}, {"encryption", {{"enabled", true}, {"password", "pa55 wörd"}}}},
       "ZipCrypto",
       ".zip"},
      {"aes",
       {{"compression", "zip"},
        {"encryption", {{"enabled", true}, {"password", "pa55 wörd"}, {"aes256", true}}}},
       "AES-256",
       ".zip"},
      {"none",
       {{"encryption", {{"enabled", true}, {"password", "pa55 wörd"}, {"aes256", true}}}},
       "AES-256",
       ".zip"},
      {"gzip",
       {{"compression", "gzip"},
        {"encryption", {{"enabled", true}, {"password", "pa55 wörd"}, {"aes256", true}}}},
       "AES-256",
       ".tar.gz.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_ / (std::string("enc-") + c.name);
    auto events = stream_backup(svc, backup_request(db_, dest, c.options));
    ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
    const fs::path file = only_file(dest);
    EXPECT_TRUE(file.string().ends_with(c.ext)) << file;
    // A zip lists its entries without the password, so a wrong one still shows the method and the
    // "Encrypted = +" flag.
    const auto info = sevenzip({"l", "-slt", "-pwrong", file.string()});
    EXPECT_NE(info.out.find(c.method), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Encrypted = +"), std::string::npos);
    const auto wrong = sevenzip({"x", "-y", "-pwrong", "-o" + (dest / "w").string(), file.string()});
    EXPECT_NE(wrong.code, 0);
    const auto right = sevenzip({"x", "-y", "-ppa55 wörd", "-o" + (dest / "r").string(), file.string()});
    ASSERT_EQ(right.code, 0) << right.out;
    // In the gzip case the zip holds the .tar.gz rather than the CSVs, so only a non-empty result
    // is checked.
    if (std::string(c.name) != "gzip") {
      const auto rows = read_csv(dest / "r" / "customers.csv");
      EXPECT_EQ(rows.size(), 5u);
    } else {
      EXPECT_FALSE(list_folder(dest / "r").empty());
    }
  }
  // 7-Zip: made by the 7z program, a 7z archive encrypted with its names; without the program
  // on PATH, the library's plain 7z inside an encrypted ZIP.
  // 7-Zip's own program (Debian's 7zip package) serves as well, alone on PATH.
  fs::create_directories(dir_.path() / "no7z");
  // Each extra service gets its own data folder, apart from svc's, and a PATH that controls which
  // 7-Zip program it can find.
  ServiceProcess without_tool(dir_.path() / "no7z", {{"PATH", "/nonexistent"}});
  const fs::path only_7zz = dir_.path() / "only-7zz";
  fs::create_directories(only_7zz / "bin");
  // A symbolic link makes 7zz the only program on that service's PATH.
  fs::create_symlink("/usr/bin/7zz", only_7zz / "bin" / "7zz");
  ServiceProcess with_7zz(only_7zz, {{"PATH", (only_7zz / "bin").string()}});
  struct SevenZipCase {
    const char* name;
    // A reference, so the cases in the braced list all point at the three live services rather
    // than at copies.
    ServiceProcess& service;
    const char* ext;
  };
  for (const SevenZipCase& c :
       {SevenZipCase{"7z program", svc, ".7z"}, SevenZipCase{"7zz program", with_7zz, ".7z"},
        SevenZipCase{"library", without_tool, ".7z.zip"}}) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_ / (std::string("enc-7z-") + c.name);
    auto events = stream_backup(
        c.service, backup_request(db_, dest,
                                  {{"compression", "7zip"},
                                   {"encryption", {{"enabled", true}, {"password", "pa55 wörd"}}}}));
    ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
    const fs::path file = only_file(dest);
    EXPECT_TRUE(file.string().ends_with(c.ext)) << file;
    const auto wrong = sevenzip({"l", "-slt", "-pwrong", file.string()});
    const auto right = sevenzip({"x", "-y", "-ppa55 wörd", "-o" + (dest / "r").string(), file.string()});
    ASSERT_EQ(right.code, 0) << right.out;
    // With the 7z format, even the listing fails under a wrong password and reveals no file name.
    // The library route instead gives a zip whose entries show as encrypted, holding a single .7z
    // file.
    if (std::string(c.ext) == ".7z") {
      // Not even the names are readable without the password.
      EXPECT_NE(wrong.code, 0);
      EXPECT_EQ(wrong.out.find("customers.csv"), std::string::npos) << wrong.out;
      const auto info = sevenzip({"l", "-slt", "-ppa55 wörd", file.string()});
      EXPECT_NE(info.out.find("7zAES"), std::string::npos) << info.out;
      EXPECT_EQ(read_csv(dest / "r" / "customers.csv").size(), 5u);
    } else {
      EXPECT_NE(wrong.out.find("Encrypted = +"), std::string::npos) << wrong.out;
      const auto inside = list_folder(dest / "r");
      ASSERT_EQ(inside.size(), 1u);
      EXPECT_TRUE(inside[0].ends_with(".7z")) << inside[0];
    }
  }

  // Encryption without a password is refused, not written in the clear.
  auto events = stream_backup(svc, backup_request(db_, dir_ / "nopw", {{"encryption", {{"enabled", true}}}}));
  EXPECT_TRUE(events.back()["isError"].get<bool>());
  EXPECT_NE(events.back()["status"].get<std::string>().find("password"), std::string::npos);
  EXPECT_TRUE(list_folder(dir_ / "nopw").empty());
}

TEST_F(ServiceTest, FileNamesFollowTheTimestampAndOverwriteRules) {
  ServiceProcess svc(dir_.path());
  const fs::path dest = dir_ / "out";
  const json fixed = {{"exportFormat", "native"}, {"appendTimestamp", false}};
  // Two identical runs without a stamp: the second does not replace the first but is written as
  // shop_2.db.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, fixed)).back()["isComplete"].get<bool>());
  }
  EXPECT_EQ(list_folder(dest), (std::vector<std::string>{"shop.db", "shop_2.db"}));

  // A file the service did not make is never replaced without overwrite...
  { std::ofstream(dest / "shop.zip") << "mine"; }
  json zip = {{"compression", "zip"}, {"appendTimestamp", false}};
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, zip)).back()["isComplete"].get<bool>());
  EXPECT_EQ(slurp(dest / "shop.zip"), "mine");
  EXPECT_TRUE(fs::exists(dest / "shop_2.zip"));

  // ...and is replaced, in one step, with it.
  json overwrite = fixed;
  overwrite["overwrite"] = true;
  // `before` is the size of a real backup. After shop.db is cut down to "old" and the overwrite
  // run finishes, the file has that size again, holds the 5 orders, and no shop_3.db appears.
  const auto before = fs::file_size(dest / "shop.db");
  { std::ofstream(dest / "shop.db", std::ios::trunc) << "old"; }
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, overwrite)).back()["isComplete"].get<bool>());
  EXPECT_EQ(fs::file_size(dest / "shop.db"), before);
  EXPECT_EQ(query(dest / "shop.db", "SELECT count(*) FROM orders")[0][0], "5");
  EXPECT_FALSE(fs::exists(dest / "shop_3.db"));

  // With the time stamp on, the name carries the date and time.
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, {{"exportFormat", "native"}}))
                  .back()["isComplete"]
                  .get<bool>());
  const auto names = list_folder(dest);
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
    // The stamp's digits depend on the clock, so only the length of a stamped name and its
    // "shop_20" start are checked.
    return n.size() == std::string("shop_20260101_000000.db").size() && n.starts_with("shop_20");
  })) << ::testing::PrintToString(names);
  // No temporary file is left anywhere.
  for (const auto& n : names)
    EXPECT_EQ(n.find("partial"), std::string::npos) << n;

  // Any bit set in mode & 077 would give the group or others some access.
  struct stat st {};
  ASSERT_EQ(::stat((dest / "shop_2.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "backups are private to the user";
}

TEST_F(ServiceTest, AReaderThatGoesAwayDoesNotStopTheRun) {
  // 200000 rows make the stream long enough to be cut off before the run ends.
  make_big_table(db_, 200000);
  ServiceProcess svc(dir_.path());
  auto c = svc.client();
  int chunks = 0;
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/backup";
  req.headers = svc.auth();
  req.body = backup_request(db_, dir_ / "out", {{"compression", "zip"}}).dump();
  req.set_header("Content-Type", "application/json");
  // The first chunk makes chunks 1 and returns true. The second makes it 2 and returns false,
  // which cancels the request on the client side.
  req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) { return ++chunks < 2; };
  auto res = c.send(req);  // cancelled by the receiver after the first events
  EXPECT_GE(chunks, 1);
  const json runs = json::parse(svc.get("/api/backup/runs")->body);
  ASSERT_EQ(runs.size(), 1u);
  // The run goes on without a reader: it completes and writes exactly one file.
  const json run = wait_run(svc, runs[0]["id"]);
  EXPECT_EQ(run["status"], "Completed") << run.dump();
  EXPECT_EQ(list_folder(dir_ / "out").size(), 1u);
}

TEST_F(ServiceTest, ProfilesAreKeptOnePerDatabaseKind) {
  ServiceProcess svc(dir_.path());
  const json first = {{"databaseType", "MySQL"}, {"host", "a"}, {"password", "one"}};
  const json second = {{"databaseType", "MySQL"}, {"host", "b"}, {"password", "two"}};
  const json lite = sqlite_config(db_);
  // Two MySQL profiles and one SQLite profile are posted, with the SQLite one in the middle.
  for (const auto& p : {first, lite, second})
    ASSERT_EQ(svc.post("/api/credentials", p)->status, 200);
  // Only one profile is kept per databaseType: the second MySQL profile replaced the first and is
  // listed after the SQLite one.
  EXPECT_EQ(json::parse(svc.get("/api/credentials")->body), json::array({lite, second}));
}

TEST_F(ServiceTest, RunWithRunIdIsListedAtOnceAndHasALog) {
  ServiceProcess svc(dir_.path());
  const auto start = std::chrono::steady_clock::now();
  auto res =
      svc.post("/api/backup?runId=abc1234", backup_request(db_, dir_ / "out", {{"compression", "zip"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status / 100, 2);
  const json listed = find_run(svc, "abc1234");
  // The run must be in the history within 500 ms of the POST, long before it completes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(listed.is_null());
  EXPECT_EQ(listed["type"], "Manual");
  std::vector<std::string> keys;
  for (auto it = listed.begin(); it != listed.end(); ++it)
    keys.push_back(it.key());
  // Only presence is checked here, not the order of the keys.
  for (const char* k :
       {"id", "databaseName", "databaseType", "startTime", "status", "progress", "type", "details"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  }
  const json done = wait_run(svc, "abc1234");
  EXPECT_EQ(done["status"], "Completed");
  EXPECT_EQ(done["progress"], 100);
  // The details name the result file, which ends in ".zip" for this compression.
  EXPECT_NE(done["details"].get<std::string>().find(".zip"), std::string::npos);

  auto log = svc.get("/api/logs/abc1234");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->status, 200);
  const std::string text = json::parse(log->body)["logs"];
  EXPECT_NE(text.find("Exported table \"customers\": 4 rows"), std::string::npos) << text;
  // A run id that was never used gives 404.
  EXPECT_EQ(svc.get("/api/logs/nosuchrun")->status, 404);

  // An id in use is refused.
  auto again = svc.post("/api/backup?runId=abc1234", backup_request(db_, dir_ / "out"));
  ASSERT_TRUE(again);
  // Posting again with an id that is already in use is refused with 400, even after that run has
  // ended.
  EXPECT_EQ(again->status, 400);
}

// The 7z program's processes whose parent is `parent`.
static std::vector<pid_t> seven_zip_children(pid_t parent) {
  // Lists the live children of `parent` whose command name starts with "7z", for example 7z or
  // 7zz.
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = slurp(entry.path() / "stat");
    } catch (const std::exception&) {
      continue;  // the process ended while it was being read
    }
    // The command name sits in parentheses and may itself contain spaces or ")". The state and
    // parent id are therefore read after the last ")", two characters on.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(7z") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Zombies ("Z") have already exited, so they do not count as packing.
    if (ppid == parent && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(ServiceTest, StopWhileThe7zProgramPacksEndsItAndLeavesNothing) {
  // 1.5 million rows keep the 7z program busy long enough for it to be seen and stopped.
  make_big_table(db_, 1500000);
  ServiceProcess svc(dir_.path());
  const fs::path dest = dir_ / "out7z";
  const json request = backup_request(
      db_, dest, {{"compression", "7zip"}, {"encryption", {{"enabled", true}, {"password", "pa55"}}}},
      json::array({"big"}));
  ASSERT_EQ(svc.post("/api/backup?runId=pack", request)->status / 100, 2);
  bool packing = false;
  // The loop polls up to 4000 times, 5 ms apart, which is about 20 s, until a 7z child of the
  // service shows up.
  for (int i = 0; i < 4000 && !packing; ++i) {
    packing = !seven_zip_children(svc.pid()).empty();
    if (!packing) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(packing) << "the run never started the 7z program";
  // The password is on no command line.
  for (pid_t child : seven_zip_children(svc.pid())) {
    std::string cmdline;
    try {
      cmdline = slurp(fs::path("/proc") / std::to_string(child) / "cmdline");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(cmdline.find("pa55"), std::string::npos);
  }
  // Stopping must succeed while 7z is still packing. The run ends as Stopped, no 7z child of the
  // service is left, and the destination is empty.
  ASSERT_EQ(svc.post_text("/api/backup/stop/pack", "")->status, 200);
  EXPECT_EQ(wait_run(svc, "pack")["status"], "Stopped");
  EXPECT_TRUE(seven_zip_children(svc.pid()).empty());
  EXPECT_TRUE(list_folder(dest).empty()) << ::testing::PrintToString(list_folder(dest));
}

TEST_F(ServiceTest, StopMidRunLeavesNothingBehind) {
  make_big_table(db_, 1500000);
  ServiceProcess svc(dir_.path());
  const fs::path dest = dir_ / "out";
  const json request = backup_request(db_, dest, {{"compression", "zip"}}, json::array({"big"}));
  // One run followed by its stream, one started with a run id, side by side.
  std::vector<json> streamed;
  // One run is followed through its stream on its own thread, while the other is started with a
  // run id. Both must be stopped independently.
  std::thread reader([&] { streamed = stream_backup(svc, request); });
  // Joined on every way out, so a failed assertion cannot abandon the thread.
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{reader};
  ASSERT_EQ(svc.post("/api/backup?runId=stopme", request)->status / 100, 2);

  // Wait until both are writing, then stop them.
  json runs;
  auto writing = [&] {
    runs = json::parse(svc.get("/api/backup/runs")->body);
    // Both runs must be Running and past 5% progress, so each has begun writing before it is
    // stopped.
    return runs.size() == 2 && std::all_of(runs.begin(), runs.end(), [](const json& r) {
             return r["status"] == "Running" && r["progress"].get<int>() > 5;
           });
  };
  // Polls up to 2000 times, 5 ms apart, which is about 10 s.
  for (int i = 0; i < 2000 && !writing(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(writing()) << runs.dump();
  // While the runs are writing, their temporary output is visible in the destination. This shows
  // that the empty folder checked at the end was actually cleaned up.
  EXPECT_FALSE(list_folder(dest).empty()) << "the runs should be writing their temporary folders";
  for (const auto& r : runs) {
    auto stop = svc.post_text("/api/backup/stop/" + r["id"].get<std::string>(), "");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200);
  }
  for (const auto& r : runs) {
    const json done = wait_run(svc, r["id"]);
    EXPECT_EQ(done["status"], "Stopped");
    EXPECT_FALSE(done.value("endTime", "").empty());
  }
  reader.join();
  ASSERT_FALSE(streamed.empty());
  // The streamed client sees the stop as a final error event whose status mentions "stopped".
  EXPECT_TRUE(streamed.back()["isError"].get<bool>());
  EXPECT_NE(streamed.back()["status"].get<std::string>().find("stopped"), std::string::npos);
  EXPECT_TRUE(list_folder(dest).empty()) << ::testing::PrintToString(list_folder(dest));

  // Stopping a run that has already ended gives 409; an unknown id gives 404.
  EXPECT_EQ(svc.post_text("/api/backup/stop/stopme", "")->status, 409);
  EXPECT_EQ(svc.post_text("/api/backup/stop/unknown", "")->status, 404);
}

TEST_F(ServiceTest, RetentionDeletesOnlyItsOwnOldBackupsOfThatDatabase) {
  const fs::path clock = dir_ / "clock";
  auto set_clock = [&](long long unix_seconds) { set_test_clock(clock, unix_seconds); };
  // A day is 86400 seconds, and every later clock is t0 plus a whole number of days.
  const long long day = 86400, t0 = 1767225600;  // 2026-01-01T00:00:00Z
  set_clock(t0);
  // The service reads its clock from the file named here, so set_clock moves the service's time
  // between runs.
  ServiceProcess svc(dir_.path(), {{"KESTRO_API_TEST_CLOCK_FILE", clock.string()}});
  const fs::path dest = dir_ / "out";
  const fs::path other_db = dir_ / "other.db";
  make_fixture(other_db);

  const json native = {{"exportFormat", "native"}};
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, native)).back()["isComplete"].get<bool>());
  ASSERT_TRUE(stream_backup(svc, backup_request(other_db, dest, native)).back()["isComplete"].get<bool>());
  // Looks like one of ours, but the operator put it there.
  { std::ofstream(dest / "shop_20251201_000000.db") << "keep me"; }
  // One of ours in another folder.
  ASSERT_TRUE(
      stream_backup(svc, backup_request(db_, dir_ / "elsewhere", native)).back()["isComplete"].get<bool>());
  // Ten days on, a second backup of shop goes into the same folder.
  set_clock(t0 + 10 * day);
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, native)).back()["isComplete"].get<bool>());

  set_clock(t0 + 40 * day);
  json keep30 = native;
  // At day 40, keeping 35 days removes the day-0 shop backup in `out`, while the day-10 one, 30
  // days old, stays. The other database's backup, the operator's file and the backup in
  // "elsewhere" are all kept.
  keep30["retention"] = {{"enabled", true}, {"days", 35}};
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, keep30)).back()["isComplete"].get<bool>());
  EXPECT_EQ(list_folder(dest),
            (std::vector<std::string>{"other_20260101_000000.db", "shop_20251201_000000.db",
                                      "shop_20260111_000000.db", "shop_20260210_000000.db"}));
  EXPECT_EQ(list_folder(dir_ / "elsewhere").size(), 1u);

  // Without "days" the default of 30 applies.
  json keep_default = native;
  keep_default["retention"] = {{"enabled", true}};
  // At day 41 the default 30 days apply, so the day-10 backup, now 31 days old, is removed and the
  // one from day 40 stays.
  set_clock(t0 + 41 * day);
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, keep_default)).back()["isComplete"].get<bool>());
  EXPECT_EQ(list_folder(dest),
            (std::vector<std::string>{"other_20260101_000000.db", "shop_20251201_000000.db",
                                      "shop_20260210_000000.db", "shop_20260211_000000.db"}));
}

}  // namespace
