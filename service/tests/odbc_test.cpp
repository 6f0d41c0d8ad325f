// "Other / ODBC" through unixODBC with two real drivers: SQLite's on a file and
// PostgreSQL's on a server the suite starts. The drivers are registered in a private
// odbcinst.ini (ODBCSYSINI), so nothing system-wide is needed beyond the packages.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <fstream>

#include "db_servers.hpp"

namespace {

using namespace kestro::testing;

const char* kFixture = R"SQL(
CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, big INTEGER, ratio REAL, data BLOB, day DATE);
INSERT INTO items VALUES
  (1, 'comma, "quote"', 9007199254740993, 0.1, x'00FF0A', '2026-03-01'),
  (2, '', -5, NULL, x'', '1999-12-31'),
  (3, NULL, NULL, -2.5, NULL, '2026-06-15');
CREATE TABLE "odd ""name""" ("a b" TEXT);
INSERT INTO "odd ""name""" VALUES ('x'), (NULL);
CREATE VIEW named AS SELECT id, name FROM items WHERE name IS NOT NULL;
)SQL";

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

class OdbcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = new PostgresServer();
    pg_->sql("postgres", "CREATE DATABASE shop");
    pg_->sql("shop",
             "CREATE TABLE items (id int PRIMARY KEY, name text, price numeric(12,2), day date);"
             "INSERT INTO items VALUES (1, 'a, \"b\"', 12.50, '2026-03-01'), (2, NULL, NULL, '2025-01-01');");
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  void SetUp() override {
    db_ = dir_ / "fixture.db";
    auto r = run_program({"/usr/bin/sqlite3", db_.string(), kFixture});
    ASSERT_EQ(r.code, 0) << r.err;
    fs::create_directories(dir_ / "odbc");
    std::ofstream ini(dir_ / "odbc" / "odbcinst.ini");
    ini << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n\n"
        << "[PostgreSQL]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so\n";
  }

  std::map<std::string, std::string> odbc_env() const {
    return {{"ODBCSYSINI", (dir_ / "odbc").string()}, {"ODBCINSTINI", "odbcinst.ini"}};
  }
  json sqlite_odbc() const {
    return {{"databaseType", "Other / ODBC"},
            {"connectionString", "Driver=SQLite3;Database=" + db_.string()}};
  }
  json pg_odbc(const std::string& password = PostgresServer::password()) const {
    return {{"databaseType", "Other / ODBC"},
            {"connectionString", "Driver=PostgreSQL;Server=127.0.0.1;Port=" + std::to_string(pg_->port()) +
                                     ";Database=shop;Uid=postgres;Pwd={" + password + "}"}};
  }

  // schema.sql and the CSVs of the manifest into a new SQLite file, values bound.
  void restore_into_sqlite(const fs::path& folder, const fs::path& target) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
    std::ifstream in(folder / "schema.sql");
    const std::string schema((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::ifstream m(folder / "manifest.json");
    const json manifest = json::parse(m);
    for (const auto& f : manifest["files"]) {
      if (f["type"] != "table") continue;
      auto cells = read_csv(folder / f["file"].get<std::string>());
      std::string name = "\"";
      for (char c : f["table"].get<std::string>())
        name += c == '"' ? std::string("\"\"") : std::string(1, c);
      name += "\"";
      std::string marks;
      for (std::size_t i = 0; i < f["columns"].size(); ++i)
        marks += i ? ",?" : "?";
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, ("INSERT INTO " + name + " VALUES (" + marks + ")").c_str(), -1, &st,
                                   nullptr),
                SQLITE_OK)
          << sqlite3_errmsg(db);
      for (std::size_t r = 1; r < cells.size(); ++r) {
        for (std::size_t c = 0; c < cells[r].size(); ++c) {
          const auto& v = cells[r][c];
          const int at = static_cast<int>(c + 1);
          if (!v) {
            sqlite3_bind_null(st, at);
          } else if (v->rfind("base64:", 0) == 0 && f["columns"][c]["type"] == "BLOB") {
            const std::string bytes = base64_decode(v->substr(7));
            sqlite3_bind_blob(st, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
          } else {
            sqlite3_bind_text(st, at, v->c_str(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
          }
        }
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }

  static PostgresServer* pg_;
  TempDir dir_;
  fs::path db_;
};

PostgresServer* OdbcTest::pg_ = nullptr;

TEST_F(OdbcTest, BothDriversConnectListAndPreview) {
  ServiceProcess svc(dir_.path(), odbc_env());
  struct Case {
    const char* name;
    json config;
    int status;
    const char* message;
  } cases[] = {
      {"SQLite driver", sqlite_odbc(), 200, "Connection successful"},
      {"PostgreSQL driver", pg_odbc(), 200, "Connection successful"},
      {"wrong password", pg_odbc("nope"), 400, "password authentication failed"},
      {"unknown driver",
       {{"databaseType", "Other / ODBC"}, {"connectionString", "Driver=Nothing;Database=x"}},
       400,
       "Cannot connect through ODBC"},
      {"empty string", {{"databaseType", "Other / ODBC"}, {"connectionString", ""}}, 400, "key=value"},
  };
  for (const auto& c : cases) {
    auto res = svc.post("/api/test-connection", c.config);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    EXPECT_NE(json::parse(res->body).value("message", "").find(c.message), std::string::npos)
        << c.name << ": " << res->body;
  }

  auto tables = svc.post("/api/tables", sqlite_odbc());
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->status, 200) << tables->body;
  EXPECT_EQ(json::parse(tables->body), json::parse(R"(["items", "named", "odd \"name\""])"));
  auto pg_tables = svc.post("/api/tables", pg_odbc());
  ASSERT_TRUE(pg_tables);
  EXPECT_EQ(json::parse(pg_tables->body), json::parse(R"(["public.items"])"));

  json req = {{"config", sqlite_odbc()}, {"tableName", "items"}, {"page", 1}, {"pageSize", 500}};
  auto page = svc.post("/api/table-data", req);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  const json p = json::parse(page->body);
  EXPECT_EQ(p["totalRows"], 3);
  EXPECT_EQ(p["data"][0]["big"], "9007199254740993");
  EXPECT_EQ(p["data"][0]["ratio"], 0.1);
  EXPECT_EQ(p["data"][0]["data"], "AP8K");
  EXPECT_EQ(p["data"][1]["name"], "");
  EXPECT_TRUE(p["data"][2]["name"].is_null());
  req["tableName"] = "items; DROP TABLE items";
  auto bad = svc.post("/api/table-data", req);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 404);
}

TEST_F(OdbcTest, CsvBackupRestoresAndNativeIsRefused) {
  ServiceProcess svc(dir_.path(), odbc_env());
  auto events =
      run_streamed(svc, engine_backup_request(sqlite_odbc(), dir_ / "out", {{"appendTimestamp", false}},
                                              {"items", "odd \"name\"", "named"}));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  const fs::path restored = dir_ / "restored.db";
  ASSERT_TRUE(fs::exists(dir_ / "out" / "fixture" / "manifest.json"))
      << testing::PrintToString(list_folder(dir_ / "out"));
  restore_into_sqlite(dir_ / "out" / "fixture", restored);
  for (const char* sql : {"SELECT id, name, big, ratio, hex(data), day FROM items ORDER BY id",
                          "SELECT * FROM \"odd \"\"name\"\"\" ORDER BY 1"}) {
    EXPECT_EQ(query(db_, sql), query(restored, sql)) << sql;
  }

  // A date range through the PostgreSQL driver, the bounds bound as dates.
  json filtered = {{"appendTimestamp", false}, {"backupMode", "data"},     {"enableDateFilter", true},
                   {"dateColumn", "day"},      {"fromDate", "2026-01-01"}, {"toDate", "2026-03-01"}};
  events = run_streamed(svc, engine_backup_request(pg_odbc(), dir_ / "pg", filtered, {"public.items"}));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  auto rows = read_csv(dir_ / "pg" / "shop" / "public.items.csv");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "a, \"b\"");
  EXPECT_EQ(rows[1][2], "12.50");

  events = run_streamed(
      svc, engine_backup_request(sqlite_odbc(), dir_ / "native", {{"exportFormat", "native"}}, {"items"}));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().value("isError", false));
  EXPECT_NE(events.back().value("status", "").find("no native backup"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "native"));
}

// A connection string alone names no database; the schedule is named after the one it reaches,
// so the Control Center can list and remove it by that name.
TEST_F(OdbcTest, AScheduleOfAConnectionStringIsNamedAfterItsDatabase) {
  ServiceProcess svc(dir_.path(), odbc_env());
  json request = engine_backup_request(
      pg_odbc(), dir_ / "out", {{"schedule", {{"type", "daily"}, {"time", "06:15"}}}}, {"public.items"});
  auto saved = svc.post("/api/schedule", request);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto list = svc.get("/api/schedules");
  ASSERT_TRUE(list);
  const json entries = json::parse(list->body);
  ASSERT_EQ(entries.size(), 1u) << list->body;
  EXPECT_EQ(entries[0]["config"]["database"], "shop");
  EXPECT_EQ(entries[0]["config"]["connectionString"], request["config"]["connectionString"]);
  auto removed = svc.del("/api/schedules/shop");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body).size(), 0u);

  // One that reaches nothing is refused with the reason, and nothing is saved.
  auto refused =
      svc.post("/api/schedule", engine_backup_request(pg_odbc("wrong"), dir_ / "out",
                                                      {{"schedule", {{"type", "daily"}, {"time", "06:15"}}}},
                                                      {"public.items"}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body.find("wrong"), std::string::npos) << "the password is shown: " << refused->body;
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body).size(), 0u);
}

}  // namespace
