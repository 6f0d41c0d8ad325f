// MySQL and MariaDB through the service, against one real MariaDB server for the suite:
// a fixture with awkward names and values, every backup restored into a fresh database
// and compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "db_servers.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

const char* kFixture = R"SQL(
CREATE TABLE items (
  id INT AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(100),
  price DECIMAL(20,6),
  big BIGINT UNSIGNED,
  small INT,
  ratio DOUBLE,
  created TIMESTAMP NULL,
  day DATE,
  data VARBINARY(20),
  flag TINYINT(1),
  total DECIMAL(21,6) AS (price * 2) VIRTUAL,
  KEY items_day (day)
);
INSERT INTO items (name, price, big, small, ratio, created, day, data, flag) VALUES
  ('plain', 12345678901234.123456, 18446744073709551615, 7, 0.1, '2026-03-01 12:00:00', '2026-03-01',
   X'00FF0A0D2C22', 1),
  (CONCAT('comma, "quote"', CHAR(10), 'line\\back'), 1.5, 9007199254740993, -1, -2.5e-300,
   '1999-12-31 23:59:59', '1999-12-31', X'', 0),
  ('', NULL, NULL, NULL, NULL, NULL, '2026-06-15', NULL, NULL),
  (NULL, 0.000001, 0, 0, 1e300, NULL, NULL, X'41', NULL);
CREATE TABLE `Odd ``Name``, here` (`col "q"` TEXT, `When` DATE, `Ünïcode` TEXT);
INSERT INTO `Odd ``Name``, here` VALUES ('a', '2026-01-01', 'ß'), (NULL, NULL, '');
CREATE VIEW cheap AS SELECT id, name FROM items WHERE price < 10;
)SQL";

const json kAllTables = json::parse(R"(["Odd `Name`, here", "cheap", "items"])");

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "''";
    else
      out += c;
  }
  return out + "'";
}

std::string backquoted(const std::string& s) {
  std::string out = "`";
  for (char c : s)
    out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

class MariadbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new MariadbServer();
    db_->sql("", "CREATE DATABASE shop");
    db_->sql("shop", kFixture);
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  std::string fresh_database() {
    const std::string name = "restored_" + std::to_string(++restored_);
    db_->sql("", "CREATE DATABASE " + name);
    return name;
  }

  // Every row of a table, sorted, as the client prints them.
  std::vector<std::vector<std::string>> rows(const std::string& db, const std::string& table) {
    auto r = db_->sql(db, "SELECT * FROM " + backquoted(table));
    std::sort(r.begin(), r.end());
    return r;
  }

  void expect_same(const std::string& db, const std::vector<std::string>& tables) {
    for (const auto& t : tables)
      EXPECT_EQ(rows("shop", t), rows(db, t)) << t;
  }

  // schema.sql, then INSERTs made from each table's CSV as the manifest describes it.
  void restore_csv(const fs::path& folder, const std::string& db) {
    db_->sql(db, "source " + (folder / "schema.sql").string());
    std::ifstream m(folder / "manifest.json");
    const json manifest = json::parse(m);
    for (const auto& f : manifest["files"]) {
      if (f["type"] != "table") continue;
      auto cells = read_csv(folder / f["file"].get<std::string>());
      ASSERT_FALSE(cells.empty());
      std::string cols;
      for (const auto& c : f["columns"])
        cols += (cols.empty() ? "" : ", ") + backquoted(c["name"]);
      for (std::size_t i = 1; i < cells.size(); ++i) {
        std::string values;
        for (std::size_t c = 0; c < cells[i].size(); ++c) {
          const std::string type = f["columns"][c]["type"];
          const auto& v = cells[i][c];
          values += c ? ", " : "";
          if (!v) {
            values += "NULL";
          } else if (type.find("binary") != std::string::npos || type.find("blob") != std::string::npos) {
            values += "FROM_BASE64(" + sql_text(v->substr(7)) + ")";
          } else {
            values += sql_text(*v);
          }
        }
        db_->sql(db, "INSERT INTO " + backquoted(f["table"]) + " (" + cols + ") VALUES (" + values + ")");
      }
    }
  }

  static MariadbServer* db_;
  static int restored_;
  TempDir dir_;
};

MariadbServer* MariadbTest::db_ = nullptr;
int MariadbTest::restored_ = 0;

TEST_F(MariadbTest, ConnectionTestsInBothFormModesForBothKinds) {
  ServiceProcess svc(dir_.path());
  const std::string port = std::to_string(db_->port());
  auto raw = [&](const std::string& text) {
    return json{{"databaseType", "MariaDB"}, {"useConnectionString", true}, {"connectionString", text}};
  };
  json bad_password = db_->config("shop");
  bad_password["password"] = "nope";
  struct Case {
    const char* name;
    json config;
    int status;
    const char* message;
  } cases[] = {
      {"MariaDB", db_->config("shop"), 200, "Connection successful"},
      {"MySQL", db_->config("shop", "MySQL"), 200, "Connection successful"},
      {"raw string",
       raw("host=127.0.0.1;port=" + port + ";user=kestro;password={" + MariadbServer::password() +
           "};database=shop"),
       200, "Connection successful"},
      {"wrong password", bad_password, 400, "Access denied"},
      {"wrong database", db_->config("no_such_db"), 400, "Unknown database"},
      {"not a connection string", raw("127.0.0.1"), 400, "key=value pairs separated by ';'"},
  };
  for (const auto& c : cases) {
    auto res = svc.post("/api/test-connection", c.config);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    const json body = json::parse(res->body);
    EXPECT_NE(body.value("message", "").find(c.message), std::string::npos) << c.name << ": " << res->body;
    if (c.status == 200) {
      const auto dbs = body["databases"].get<std::vector<std::string>>();
      EXPECT_NE(std::find(dbs.begin(), dbs.end(), "shop"), dbs.end()) << c.name;
      EXPECT_EQ(std::find(dbs.begin(), dbs.end(), "mysql"), dbs.end()) << c.name;
    }
  }
}

TEST_F(MariadbTest, TablesAndPreviewValuesStayExact) {
  ServiceProcess svc(dir_.path());
  auto tables = svc.post("/api/tables", db_->config("shop", "MySQL"));
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->status, 200) << tables->body;
  EXPECT_EQ(json::parse(tables->body), json::parse(R"(["cheap", "items", "Odd `Name`, here"])"));

  json req = {{"config", db_->config("shop")}, {"tableName", "items"}, {"page", 1}, {"pageSize", 500}};
  auto page = svc.post("/api/table-data", req);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  const json p = json::parse(page->body);
  EXPECT_EQ(p["totalRows"], 4);
  const json& first = p["data"][0];
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["big"], "18446744073709551615");
  EXPECT_EQ(first["small"], 7);
  EXPECT_EQ(first["price"], "12345678901234.123456");
  EXPECT_EQ(first["ratio"], 0.1);
  EXPECT_EQ(first["created"], "2026-03-01T12:00:00");
  EXPECT_EQ(first["day"], "2026-03-01");
  EXPECT_EQ(first["data"], "AP8KDSwi");
  EXPECT_EQ(p["data"][1]["big"], "9007199254740993");
  EXPECT_EQ(p["data"][2]["name"], "");
  EXPECT_TRUE(p["data"][2]["price"].is_null());

  for (const char* name : {"items; DROP TABLE items", "shop.items", "nothing"}) {
    req["tableName"] = name;
    auto res = svc.post("/api/table-data", req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << name;
  }
  req["tableName"] = "Odd `Name`, here";
  auto odd = svc.post("/api/table-data", req);
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->status, 200) << odd->body;
  EXPECT_EQ(json::parse(odd->body)["data"][0]["col \"q\""], "a");
}

TEST_F(MariadbTest, CsvBackupRestoresToTheSameRows) {
  ServiceProcess svc(dir_.path());
  auto events = run_streamed(svc, engine_backup_request(db_->config("shop"), dir_ / "out",
                                                        {{"appendTimestamp", false}}, kAllTables));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  const std::string db = fresh_database();
  restore_csv(dir_ / "out" / "shop", db);
  expect_same(db, {"items", "Odd `Name`, here", "cheap"});
}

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
       kAllTables,
       {"items", "Odd `Name`, here", "cheap"},
       {}},
      {"one table", {{"exportFormat", "native"}}, {"Odd `Name`, here"}, {"Odd `Name`, here"}, {"items"}},
  };
  for (const auto& c : cases) {
    json options = c.options;
    options["appendTimestamp"] = false;
    const fs::path dest = dir_ / ("native_" + std::to_string(&c - cases));
    auto events = run_streamed(svc, engine_backup_request(db_->config("shop"), dest, options, c.tables));
    ASSERT_FALSE(events.empty()) << c.name;
    ASSERT_TRUE(events.back().value("isComplete", false)) << c.name << ": " << events.back().dump();
    ASSERT_TRUE(fs::exists(dest / "shop.sql")) << c.name;
    const std::string db = fresh_database();
    db_->sql(db, "source " + (dest / "shop.sql").string());
    expect_same(db, c.same);
    for (const auto& t : c.missing)
      EXPECT_NE(db_->try_sql(db, "SELECT 1 FROM " + backquoted(t)), "") << t;
    // The option file with the login is gone.
    EXPECT_EQ(list_folder(dest), std::vector<std::string>{"shop.sql"});
  }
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
      svc, engine_backup_request(db_->config("shop"), dir_ / "out",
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
        svc, engine_backup_request(db_->config("shop"), dir_ / "a", {{"exportFormat", "native"}}, {"items"}));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().value("isError", false));
    EXPECT_NE(events.back().value("status", "").find("mariadb-dump"), std::string::npos)
        << events.back().dump();
    EXPECT_FALSE(fs::exists(dir_ / "a"));
  }
  ServiceProcess svc(dir_.path());
  json bad_password = db_->config("shop");
  bad_password["password"] = "wrong";
  auto events = run_streamed(svc, engine_backup_request(bad_password, dir_ / "b", json::object(), {"items"}));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().value("isError", false));
  EXPECT_NE(events.back().value("status", "").find("Access denied"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "b"));

  // The server drops the connection in the middle of the backup.
  db_->sql("shop", "CREATE TABLE locked AS SELECT 1 AS n");
  std::thread holder([&] { db_->sql("shop", "LOCK TABLES locked WRITE; SELECT SLEEP(5); UNLOCK TABLES"); });
  std::this_thread::sleep_for(300ms);
  auto started =
      svc.post("/api/backup?runId=gone1",
               engine_backup_request(db_->config("shop"), dir_ / "c", {{"backupMode", "data"}}, {"locked"}));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202);
  bool killed = false;
  for (int i = 0; i < 100 && !killed; ++i) {
    auto r = db_->sql(
        "", "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'kestro' AND STATE LIKE 'Waiting%'");
    if (!r.empty() && !r[0].empty() && !r[0][0].empty()) {
      db_->sql("", "KILL " + r[0][0]);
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
  db_->sql("shop", "DROP TABLE locked");
}

}  // namespace
