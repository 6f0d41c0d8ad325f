// What only MySQL and MariaDB do, against one real MariaDB server for the suite: every kind of
// backup of a database of the features DBAs use restored with the client, the dump tool's login
// in a private file, a missing dump tool, and a connection the server drops in the middle of a
// run. What every engine does is in engine_conformance_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "engine_fixtures.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

// Sequence defaults, routines, triggers and events, FLOAT and DOUBLE at their edges, DECIMAL,
// dates a lenient mode takes, TIMESTAMP beside DATETIME (written in a zone that is not UTC), an
// AUTO_INCREMENT value of 0 and a counter above the rows, binary types, BIT, ENUM and SET, JSON,
// generated columns, a foreign key, MyISAM and Aria tables, a view and utf8mb4 text.
constexpr const char* kFeatures = R"SQL(
CREATE SEQUENCE order_no START WITH 100 INCREMENT BY 5;
CREATE TABLE orders (id BIGINT NOT NULL DEFAULT NEXTVAL(order_no) PRIMARY KEY, note VARCHAR(20));
INSERT INTO orders (note) VALUES ('first'), ('second');
CREATE TABLE reals (id INT PRIMARY KEY, f FLOAT, d DOUBLE, fixed FLOAT(7,3), amount DECIMAL(30,10));
INSERT INTO reals VALUES
  (1, 16777216, 0.1e0 + 0.2e0, 1.5, 12345678901234567890.0123456789),
  (2, 0.1, 1.7976931348623157e308, -0.125, -0.0000000001),
  (3, 3.4028234663852886e38, 4.9406564584124654e-324, NULL, 0),
  (4, 1.401298464324817e-45, 2.2250738585072014e-308, NULL, NULL),
  (5, 1.1754943508222875e-38, 9007199254740993, NULL, NULL),
  (6, -123456.789, -1e-300, NULL, NULL);
SET SESSION sql_mode = 'ALLOW_INVALID_DATES';
SET SESSION time_zone = '+02:00';
CREATE TABLE moments (id INT PRIMARY KEY, day DATE, local_time DATETIME(6), instant TIMESTAMP(3) NULL,
  span TIME, yr YEAR);
INSERT INTO moments VALUES
  (1, '2024-02-31', '2024-02-31 10:00:00.5', '2024-03-01 00:30:00.125', '838:59:59', 2024),
  (2, '0000-00-00', '0000-00-00 00:00:00', NULL, '-01:00:00', 0),
  (3, '2024-00-10', '2024-06-00 01:02:03', '2038-01-19 03:14:07', '00:00:00.000', 1901);
SET SESSION sql_mode = DEFAULT;
SET SESSION time_zone = DEFAULT;
CREATE TABLE counters (id INT AUTO_INCREMENT PRIMARY KEY, v INT);
SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO';
INSERT INTO counters VALUES (0, 0), (5, 5);
SET SESSION sql_mode = DEFAULT;
INSERT INTO counters (v) VALUES (6);
DELETE FROM counters WHERE id = 6;
CREATE TABLE kinds (id INT PRIMARY KEY, b BLOB, fixed_bytes BINARY(4), bits BIT(10), e ENUM('x', 'y z'),
  s SET('a', 'b', 'c'), j JSON, t VARCHAR(50) CHARACTER SET utf8mb4, twice INT AS (id * 2) STORED,
  next_id INT AS (id + 1) VIRTUAL);
INSERT INTO kinds (id, b, fixed_bytes, bits, e, s, j, t) VALUES
  (1, X'00FF0A0D5C27', X'00010203', b'1000000001', 'y z', 'a,c', '{"k": [1, "two"]}',
   CONCAT('ß🎉 \\ '' "', CHAR(0), CHAR(10), CHAR(13), CHAR(26), ',')),
  (2, '', X'00000000', b'0', 'x', '', NULL, ''),
  (3, NULL, NULL, NULL, NULL, NULL, '[]', NULL);
CREATE TABLE parent (id INT PRIMARY KEY);
CREATE TABLE child (id INT PRIMARY KEY, parent_id INT, KEY (parent_id),
  CONSTRAINT child_parent FOREIGN KEY (parent_id) REFERENCES parent (id));
INSERT INTO parent VALUES (1), (2);
INSERT INTO child VALUES (10, 1), (11, 2), (12, NULL);
CREATE TABLE plain_myisam (id INT PRIMARY KEY, v TEXT) ENGINE = MyISAM;
INSERT INTO plain_myisam VALUES (1, 'm');
CREATE TABLE plain_aria (id INT PRIMARY KEY, v TEXT) ENGINE = Aria;
INSERT INTO plain_aria VALUES (1, 'a');
CREATE TABLE audit (n INT AUTO_INCREMENT PRIMARY KEY, what VARCHAR(20));
INSERT INTO audit (what) VALUES ('made');
CREATE TRIGGER parent_added AFTER INSERT ON parent FOR EACH ROW
  INSERT INTO audit (what) VALUES (CONCAT('parent ', NEW.id));
CREATE TRIGGER order_noted BEFORE INSERT ON orders FOR EACH ROW SET NEW.note = UPPER(NEW.note);
CREATE VIEW family AS SELECT c.id, p.id AS parent FROM child c JOIN parent p ON p.id = c.parent_id;
CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;
CREATE PROCEDURE bump() MODIFIES SQL DATA UPDATE counters SET v = v + 1;
CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO DELETE FROM audit;
)SQL";

constexpr const char* kFeatureTables[] = {"audit",      "child",        "counters", "family",
                                          "kinds",      "moments",      "orders",   "parent",
                                          "plain_aria", "plain_myisam", "reals"};

class MariadbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new MariadbEngine();
    engine_->server().sql("", "CREATE DATABASE features");
    engine_->server().sql("features", kFeatures);
    // The server's zone is not UTC: a time stamp read or written in its zone shows.
    engine_->server().sql("", "SET GLOBAL time_zone = '+03:00'");
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  const MariadbServer& db() const { return engine_->server(); }

  // Every object of `database` by its definition, the database's own name in them read as DB:
  // tables, views and sequences by SHOW CREATE, routines, triggers and events by their rows of
  // the catalogue.
  static std::map<std::string, std::string> objects(const std::string& database) {
    const auto& server = engine_->server();
    auto normal = [&](std::string text) {
      const std::string own = quoted_name(database, '`') + ".";
      for (auto at = text.find(own); at != std::string::npos; at = text.find(own, at))
        text.replace(at, own.size(), "`DB`.");
      return text;
    };
    std::map<std::string, std::string> out;
    for (const auto& row : server.sql(database,
                                      "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES "
                                      "WHERE TABLE_SCHEMA = DATABASE()")) {
      const std::string show = row.at(1) == "VIEW" ? "SHOW CREATE VIEW " : "SHOW CREATE TABLE ";
      out["relation " + row.at(0)] =
          normal(server.sql(database, show + quoted_name(row.at(0), '`')).at(0).at(1));
    }
    const std::pair<const char*, const char*> catalogue[] = {
        {"routine",
         "SELECT ROUTINE_NAME, CONCAT_WS('|', ROUTINE_TYPE, DTD_IDENTIFIER, ROUTINE_DEFINITION, "
         "IS_DETERMINISTIC, "
         "SQL_DATA_ACCESS, SECURITY_TYPE, SQL_MODE, DEFINER) FROM information_schema.ROUTINES "
         "WHERE ROUTINE_SCHEMA = DATABASE()"},
        {"trigger",
         "SELECT CONCAT(EVENT_OBJECT_TABLE, '.', TRIGGER_NAME), CONCAT_WS('|', EVENT_MANIPULATION, "
         "ACTION_TIMING, "
         "ACTION_STATEMENT, ACTION_ORDER, SQL_MODE, DEFINER) FROM information_schema.TRIGGERS "
         "WHERE TRIGGER_SCHEMA = DATABASE()"},
        {"event",
         "SELECT EVENT_NAME, CONCAT_WS('|', EVENT_DEFINITION, INTERVAL_VALUE, INTERVAL_FIELD, STARTS, "
         "STATUS, "
         "ON_COMPLETION, SQL_MODE, TIME_ZONE, DEFINER) FROM information_schema.EVENTS "
         "WHERE EVENT_SCHEMA = DATABASE()"},
    };
    for (const auto& [kind, sql] : catalogue) {
      for (const auto& row : server.sql(database, sql))
        out[std::string(kind) + " " + row.at(0)] = normal(row.at(1));
    }
    return out;
  }

  // The rows of a table, sorted, each value exact: FLOAT as the double it holds, numbers as the
  // server writes them, everything else in hex (so time stamps as the session's zone shows them).
  static std::vector<std::vector<std::string>> exact_rows(const std::string& database,
                                                          const std::string& table) {
    const auto& server = engine_->server();
    std::string list;
    for (const auto& c : server.sql(database,
                                    "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE "
                                    "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
                                        sql_text(table) + " ORDER BY ORDINAL_POSITION")) {
      const std::string name = quoted_name(c.at(0), '`');
      const std::string& type = c.at(1);
      const std::string value =
          type == "float" ? "CAST(" + name + " AS DOUBLE)"
          : type.find("int") != std::string::npos || type == "double" || type == "decimal"
              ? name
              : "HEX(" + name + ")";
      list += (list.empty() ? "" : ", ") + ("IFNULL(CONCAT('=', " + value + "), 'NULL')");
    }
    auto rows = server.sql(database, "SELECT " + list + " FROM " + quoted_name(table, '`'));
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The next value of each sequence and each table's AUTO_INCREMENT counter.
  static std::map<std::string, std::string> counters(const std::string& database) {
    const auto& server = engine_->server();
    std::map<std::string, std::string> out;
    for (const auto& row : server.sql(database,
                                      "SELECT TABLE_NAME, TABLE_TYPE, IFNULL(AUTO_INCREMENT, '-') FROM "
                                      "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                                      "TABLE_TYPE <> 'VIEW'")) {
      out[row.at(0)] =
          row.at(1) == "SEQUENCE"
              ? server.sql(database, "SELECT next_not_cached_value FROM " + quoted_name(row.at(0), '`'))
                    .at(0)
                    .at(0)
              : row.at(2);
    }
    return out;
  }
  void expect_same(const std::string& restored, const std::vector<std::string>& tables) {
    for (const auto& t : tables)
      EXPECT_EQ(engine_->rows("shop", t), engine_->rows(restored, t)) << t;
  }

  static MariadbEngine* engine_;
  TempDir dir_;
};

MariadbEngine* MariadbTest::engine_ = nullptr;

TEST_F(MariadbTest, NativeBackupsRestoreWithTheClient) {
  ServiceProcess svc(dir_.path());
  struct Case {
    const char* name;
    json options;
    json tables;
    std::vector<std::string> same;
    std::vector<std::string> missing;
  } cases[] = {
      {"whole database",
       {{"exportFormat", "native"}},
       engine_->all_tables(),
       {"items", "Odd `Name`, here", "cheap"},
       {}},
      {"one table", {{"exportFormat", "native"}}, {"Odd `Name`, here"}, {"Odd `Name`, here"}, {"items"}},
  };
  for (const auto& c : cases) {
    json options = c.options;
    options["appendTimestamp"] = false;
    const fs::path dest = dir_ / ("native_" + std::to_string(&c - cases));
    auto events = run_streamed(svc, engine_backup_request(db().config("shop"), dest, options, c.tables));
    ASSERT_FALSE(events.empty()) << c.name;
    ASSERT_TRUE(events.back().value("isComplete", false)) << c.name << ": " << events.back().dump();
    ASSERT_TRUE(fs::exists(dest / "shop.sql")) << c.name;
    const std::string restored = engine_->fresh_database();
    ASSERT_EQ(engine_->run_file(restored, dest / "shop.sql"), "") << c.name;
    expect_same(restored, c.same);
    for (const auto& t : c.missing)
      EXPECT_NE(db().try_sql(restored, "SELECT 1 FROM " + quoted_name(t, '`')), "") << t;
    // The option file with the login is gone.
    EXPECT_EQ(list_folder(dest), std::vector<std::string>{"shop.sql"});
  }
}

// The README's LOAD DATA statement for the rows of a CSV backup, after schema.sql and before
// schema-after.sql, for every table file but those in `left_out`.
void load_data(MariadbEngine& engine, const fs::path& folder, const std::string& db, const fs::path& work,
               const std::set<std::string>& left_out) {
  const json manifest = read_json(folder / "manifest.json");
  ASSERT_EQ(engine.run_file(db, folder / "schema.sql"), "");
  std::string script =
      "SET time_zone = '+00:00';\n"
      "SET sql_mode = 'NO_AUTO_VALUE_ON_ZERO,ALLOW_INVALID_DATES,STRICT_ALL_TABLES';\n"
      "SET foreign_key_checks = 0, unique_checks = 0;\n";
  for (const auto& f : manifest["files"]) {
    if (f["type"] != "table" || left_out.count(f["table"].get<std::string>())) continue;
    std::string fields, sets;
    for (const auto& c : f["columns"]) {
      const std::string field = "@c" + std::to_string(&c - &f["columns"][0] + 1);
      const std::string type = c["type"];
      const bool binary = type.find("binary") != std::string::npos ||
                          type.find("blob") != std::string::npos || type.rfind("bit", 0) == 0;
      const bool text = type.find("char") != std::string::npos || type.find("text") != std::string::npos ||
                        type.rfind("enum", 0) == 0 || type.rfind("set", 0) == 0;
      fields += (fields.empty() ? "" : ", ") + field;
      sets += (sets.empty() ? "" : ", ") + quoted_name(c["name"], '`') + " = " +
              (binary ? "FROM_BASE64(SUBSTRING(NULLIF(" + field + ", ''), 8))"
               : text ? field
                      : "NULLIF(" + field + ", '')");
    }
    script += "LOAD DATA LOCAL INFILE " +
              MariadbEngine::client_literal((folder / f["file"].get<std::string>()).string()) +
              " INTO TABLE " + quoted_name(f["table"], '`') +
              " CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' "
              "LINES TERMINATED BY '\\r\\n' IGNORE 1 LINES (" +
              fields + ") SET " + sets + ";\n";
  }
  const fs::path file = work / ("load_" + db + ".sql");
  std::ofstream(file) << script;
  ASSERT_EQ(engine.run_file(db, file), "");
  ASSERT_EQ(engine.run_file(db, folder / "schema-after.sql"), "");
}

TEST_F(MariadbTest, EveryKindOfBackupRestoresIntoAnEmptyDatabaseAsItWas) {
  ServiceProcess svc(dir_.path());
  const auto source = objects("features");
  const auto source_counters = counters("features");
  // Tables and their schema made straight from the source, without triggers, for the rows of a
  // data-only backup to go into.
  const fs::path tables_only = dir_ / "tables_only.sql";
  {
    auto r =
        run_program({"/usr/bin/mariadb-dump", "--no-defaults", "-S", db().socket().string(), "-u", "root",
                     "--no-data", "--skip-triggers", "--result-file=" + tables_only.string(), "features"},
                    {}, 60000);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::vector<std::string> all(std::begin(kFeatureTables), std::end(kFeatureTables));
  // The view with what it reads, a table whose default takes a sequence's values and one with
  // every kind of value: the sequence, the routines and the events come along.
  const std::vector<std::string> subset = {"child", "family", "kinds", "orders", "parent"};
  for (const std::string format : {"native", "csv"}) {
    for (const std::string mode : {"schema", "data", "both"}) {
      for (const bool whole : {true, false}) {
        SCOPED_TRACE(format + ", " + mode + ", " + (whole ? "all tables" : "a subset"));
        const auto& chosen = whole ? all : subset;
        const fs::path dest = dir_ / ("features_" + format + "_" + mode + (whole ? "_all" : "_subset"));
        json options = {{"exportFormat", format == "native" ? "native" : "data"},
                        {"backupMode", mode},
                        {"appendTimestamp", false}};
        auto events =
            run_streamed(svc, engine_backup_request(db().config("features"), dest, options, chosen));
        ASSERT_FALSE(events.empty());
        ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();

        // Into an empty database, in a session of the server's zone (not UTC).
        const std::string restored = engine_->fresh_database();
        if (mode == "data") {
          ASSERT_EQ(engine_->run_file(restored, tables_only), "");
        }
        if (format == "native") {
          ASSERT_EQ(engine_->run_file(restored, dest / "features.sql"), "");
        } else {
          engine_->restore_csv(dest / "features", restored, dir_.path());
          if (HasFatalFailure()) return;
        }

        if (mode != "data") {
          const auto back = objects(restored);
          std::map<std::string, std::string> expected;
          for (const auto& [name, text] : source) {
            const std::string object = name.substr(name.find(' ') + 1);
            const bool relation = name.rfind("relation ", 0) == 0;
            const bool trigger = name.rfind("trigger ", 0) == 0;
            // A trigger is known by its table: the subset has the triggers of its tables.
            const std::string table = trigger ? object.substr(0, object.find('.')) : object;
            const bool wanted = whole || (!relation && !trigger) || object == "order_no" ||
                                std::find(chosen.begin(), chosen.end(), table) != chosen.end();
            if (wanted) expected[name] = text;
          }
          EXPECT_EQ(expected, back);
        }
        for (const auto& t : chosen) {
          if (t == "family") continue;
          if (mode == "schema") {
            EXPECT_TRUE(exact_rows(restored, t).empty()) << t;
          } else {
            EXPECT_EQ(exact_rows("features", t), exact_rows(restored, t)) << t;
          }
        }
        const auto back_counters = counters(restored);
        for (const auto& t : chosen) {
          if (back_counters.count(t)) {
            EXPECT_EQ(source_counters.at(t), back_counters.at(t)) << t;
          }
        }
        if (format == "csv" && mode == "both" && whole) {
          // The README's LOAD DATA road gives the same rows, but where a text column holds NULL
          // (it reads "" and an empty field alike).
          const std::string loaded = engine_->fresh_database();
          load_data(*engine_, dest / "features", loaded, dir_.path(), {"kinds"});
          if (HasFatalFailure()) return;
          for (const auto& t : chosen) {
            if (t != "family" && t != "kinds") {
              EXPECT_EQ(exact_rows("features", t), exact_rows(loaded, t)) << t;
            }
          }
        }
        const auto sequence = back_counters.find("order_no");
        EXPECT_EQ(source_counters.at("order_no"),
                  sequence == back_counters.end() ? "missing" : sequence->second);
      }
    }
  }
  // The run's log says which tables were read outside the snapshot.
  std::string log_text;
  for (const auto& e : fs::recursive_directory_iterator(svc.data_folder() / "logs")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    log_text += std::string((std::istreambuf_iterator<char>(in)), {});
  }
  EXPECT_NE(log_text.find("\"plain_aria (Aria)\", \"plain_myisam (MyISAM)\""), std::string::npos) << log_text;

  // A view without what it reads is refused before anything is written, in either format.
  for (const std::string format : {"native", "data"}) {
    const fs::path dest = dir_ / ("refused_" + format);
    auto events =
        run_streamed(svc, engine_backup_request(db().config("features"), dest,
                                                {{"exportFormat", format}, {"appendTimestamp", false}},
                                                {"child", "family"}));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().value("isError", false)) << events.back().dump();
    EXPECT_NE(events.back().value("status", "").find("\"family\" reads \"parent\""), std::string::npos)
        << events.back().dump();
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_F(MariadbTest, ThePreviewShowsFloatValuesAsTheyAre) {
  ServiceProcess svc(dir_.path());
  auto page =
      svc.post("/api/table-data",
               {{"config", db().config("features")}, {"tableName", "reals"}, {"page", 1}, {"pageSize", 10}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  const json rows = json::parse(page->body)["data"];
  ASSERT_EQ(rows.size(), 6u);
  const std::pair<json, json> cases[] = {
      {16777216.0, 0.30000000000000004},       {0.1, 1.7976931348623157e308},
      {3.4028235e38, 4.9406564584124654e-324}, {1e-45, 2.2250738585072014e-308},
      {1.1754944e-38, 9007199254740992.0},     {-123456.79, -1e-300},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["f"], cases[i].first) << i;
    EXPECT_EQ(rows[i]["d"], cases[i].second) << i;
  }
  // The columns keep their order, each once.
  const auto ordered = nlohmann::ordered_json::parse(page->body);
  std::vector<std::string> names;
  for (const auto& [name, value] : ordered["data"][0].items())
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "f", "d", "fixed", "amount"}));
}

TEST_F(MariadbTest, TheDumpToolGetsThePasswordOnlyInAPrivateFile) {
  // A stand-in on the PATH notes what the tool is given, then runs the real one.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path seen = dir_ / "seen";
  {
    std::ofstream w(bin / "mariadb-dump");
    w << "#!/bin/sh\n"
      << "printf '%s\\n' \"$@\" > '" << seen.string() << ".argv'\n"
      << "f=$(printf '%s' \"$1\" | sed 's/^--defaults-extra-file=//')\n"
      << "stat -c %a \"$f\" > '" << seen.string() << ".mode'\n"
      << "cat \"$f\" > '" << seen.string() << ".file'\n"
      << "exec /usr/bin/mariadb-dump \"$@\"\n";
  }
  fs::permissions(bin / "mariadb-dump", fs::perms::owner_all);
  ServiceProcess svc(dir_.path(), {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  auto events = run_streamed(
      svc, engine_backup_request(db().config("shop"), dir_ / "out",
                                 {{"exportFormat", "native"}, {"appendTimestamp", false}}, {"items"}));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  std::ifstream argv_in(seen.string() + ".argv"), mode_in(seen.string() + ".mode"),
      file_in(seen.string() + ".file");
  const std::string argv((std::istreambuf_iterator<char>(argv_in)), {});
  const std::string mode((std::istreambuf_iterator<char>(mode_in)), {});
  const std::string file((std::istreambuf_iterator<char>(file_in)), {});
  EXPECT_EQ(argv.rfind("--defaults-extra-file=", 0), 0u) << argv;
  EXPECT_EQ(argv.find("m@ria"), std::string::npos) << argv;
  EXPECT_EQ(mode, "600\n");
  EXPECT_NE(file.find("password=\"m@ria \\\"pw\\\";1\""), std::string::npos) << file;
  // Only the dump is left; the option file went with the run.
  EXPECT_EQ(list_folder(dir_ / "out"), std::vector<std::string>{"shop.sql"});
}

TEST_F(MariadbTest, FailuresLeaveNoBackupBehind) {
  {
    // No dump tool on the PATH: the run fails at once and names it.
    TempDir empty;
    ServiceProcess svc(dir_.path(), {{"PATH", empty.path().string()}});
    auto events = run_streamed(
        svc, engine_backup_request(db().config("shop"), dir_ / "a", {{"exportFormat", "native"}}, {"items"}));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().value("isError", false));
    EXPECT_NE(events.back().value("status", "").find("mariadb-dump"), std::string::npos)
        << events.back().dump();
    EXPECT_FALSE(fs::exists(dir_ / "a"));
  }
  ServiceProcess svc(dir_.path());

  // The server drops the connection in the middle of the backup.
  db().sql("shop", "CREATE TABLE locked AS SELECT 1 AS n");
  std::thread holder([&] { db().sql("shop", "LOCK TABLES locked WRITE; SELECT SLEEP(5); UNLOCK TABLES"); });
  std::this_thread::sleep_for(300ms);
  auto started =
      svc.post("/api/backup?runId=gone1",
               engine_backup_request(db().config("shop"), dir_ / "c", {{"backupMode", "data"}}, {"locked"}));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202);
  bool killed = false;
  for (int i = 0; i < 100 && !killed; ++i) {
    auto r = db().sql(
        "", "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'kestro' AND STATE LIKE 'Waiting%'");
    if (!r.empty() && !r[0].empty() && !r[0][0].empty()) {
      db().sql("", "KILL " + r[0][0]);
      killed = true;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  holder.join();
  ASSERT_TRUE(killed);
  const json run = wait_for_run(svc, "gone1");
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["status"], "Failed");
  EXPECT_NE(run["details"].get<std::string>().find("MariaDB"), std::string::npos) << run.dump();
  EXPECT_TRUE(list_folder(dir_ / "c").empty());
  db().sql("shop", "DROP TABLE locked");
}

}  // namespace
