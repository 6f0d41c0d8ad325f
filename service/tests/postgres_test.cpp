// PostgreSQL through the service: one real server for the suite, a fixture with awkward
// names and values, every backup restored into a fresh database and compared.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db_servers.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

const char* kFixture = R"SQL(
CREATE SCHEMA "Sales Dept";
CREATE TABLE items (
  id serial PRIMARY KEY,
  name text,
  price numeric(20,6),
  big bigint,
  small integer,
  ratio double precision,
  created timestamptz,
  day date,
  data bytea,
  flag boolean,
  cash money,
  total numeric GENERATED ALWAYS AS (price * 2) STORED
);
CREATE INDEX items_day ON items (day);
INSERT INTO items (name, price, big, small, ratio, created, day, data, flag, cash) VALUES
  ('plain', 12345678901234.123456, 9007199254740993, 7, 0.1, '2026-03-01 12:00:00+05', '2026-03-01',
   '\x00ff0a0d2c22', true, 12.5),
  ('comma, "quote"' || chr(10) || 'line', 1.5, -9223372036854775808, -1, -2.5e-300, '1999-12-31 23:59:59.5+00',
   '1999-12-31', '\x', false, 0),
  ('', NULL, NULL, NULL, NULL, NULL, '2026-06-15', NULL, NULL, NULL),
  (NULL, 0.000001, 0, 0, 'NaN', 'infinity', NULL, '\x41', NULL, NULL);
CREATE TABLE "Sales Dept"."Odd ""Name"", here" ("col ""q""" text, "When" date, "Ünïcode" text);
INSERT INTO "Sales Dept"."Odd ""Name"", here" VALUES ('a', '2026-01-01', 'ß'), (NULL, NULL, '');
CREATE VIEW cheap AS SELECT id, name FROM items WHERE price < 10;
)SQL";

// The rows of a table as one text, in a stable order, to compare two databases.
std::string digest(const PostgresServer& pg, const std::string& db, const std::string& table) {
  auto rows = pg.sql(
      db, "SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, '|' ORDER BY t::text)), '') FROM " +
              table + " t");
  return rows.at(0).at(0).value_or("");
}

class PostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = new PostgresServer();
    pg_->sql("postgres", "CREATE DATABASE shop");
    pg_->sql("shop", kFixture);
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  // A new empty database to restore into.
  std::string fresh_database() {
    const std::string name = "restored_" + std::to_string(++restored_);
    pg_->sql("postgres", "CREATE DATABASE " + name);
    return name;
  }

  // Loads a CSV backup folder from its schema.sql and manifest alone.
  void restore_csv(const fs::path& folder, const std::string& db) {
    std::ifstream in(folder / "schema.sql");
    const std::string schema((std::istreambuf_iterator<char>(in)), {});
    pg_->sql(db, schema);
    std::ifstream m(folder / "manifest.json");
    const json manifest = json::parse(m);
    for (const auto& f : manifest["files"]) {
      if (f["type"] != "table") continue;
      const std::string name = f["table"];
      const auto dot = name.find('.');
      const std::string table =
          *pg_->sql(db, "SELECT quote_ident('" + name.substr(0, dot) + "') || '.' || quote_ident($$" +
                            name.substr(dot + 1) + "$$)")
               .at(0)
               .at(0);
      // Stage as text, then cast; binary comes as "base64:" and its base64.
      std::string staged, list, casts;
      for (const auto& c : f["columns"]) {
        const std::string col =
            *pg_->sql(db, "SELECT quote_ident($$" + c["name"].get<std::string>() + "$$)").at(0).at(0);
        const std::string type = c["type"];
        staged += std::string(staged.empty() ? "" : ", ") + col + " text";
        list += std::string(list.empty() ? "" : ", ") + col;
        casts += std::string(casts.empty() ? "" : ", ") + (type == "bytea"
                                                               ? "decode(substr(" + col + ", 8), 'base64')"
                                                           : type == "boolean" ? col + "::int::boolean"
                                                                               : col + "::" + type);
      }
      ASSERT_TRUE(load_csv(
          db, "CREATE TEMP TABLE staged (" + staged + ");\n", folder / f["file"].get<std::string>(),
          "INSERT INTO " + table + " (" + list + ") SELECT " + casts + " FROM staged;\nDROP TABLE staged"))
          << f.dump();
    }
  }

  bool load_csv(const std::string& db, const std::string& before, const fs::path& csv,
                const std::string& after) {
    const fs::path file = dir_ / ("load_" + std::to_string(++loads_) + ".sql");
    {
      std::ofstream out(file, std::ios::binary);
      std::string name;
      for (char c : csv.string())
        name += c == '\'' ? std::string("''") : std::string(1, c);
      out << before << "\\copy staged FROM '" << name << "' WITH (FORMAT csv, HEADER true)\n"
          << after << ";\n";
    }
    auto r = run_program({pg_->bin("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                          std::to_string(pg_->port()), "-U", "postgres", "-d", db, "-f", file.string()},
                         {{"PGPASSWORD", PostgresServer::password()}, {"PGCLIENTENCODING", "UTF8"}}, 60000);
    if (r.code != 0) ADD_FAILURE() << r.err;
    return r.code == 0;
  }

  void expect_same(const std::string& db, const std::vector<std::string>& tables) {
    for (const auto& t : tables)
      EXPECT_EQ(digest(*pg_, "shop", t), digest(*pg_, db, t)) << t;
  }

  static PostgresServer* pg_;
  static int restored_;
  TempDir dir_;
  int loads_ = 0;
};

PostgresServer* PostgresTest::pg_ = nullptr;
int PostgresTest::restored_ = 0;

const std::string kOdd = R"("Sales Dept"."Odd ""Name"", here")";
const json kAllTables = json::parse(R"(["Sales Dept.Odd \"Name\", here", "public.cheap", "public.items"])");

TEST_F(PostgresTest, ConnectionTestsInBothFormModes) {
  ServiceProcess svc(dir_.path());
  const std::string port = std::to_string(pg_->port());
  json raw = {{"databaseType", "PostgreSQL"},
              {"useConnectionString", true},
              {"connectionString",
               "host=127.0.0.1 port=" + port + " dbname=shop user=postgres password='p@ss w\\'rd:1'"}};
  json uri = {{"databaseType", "PostgreSQL"},
              {"useConnectionString", true},
              {"connectionString", "postgresql://postgres:p%40ss%20w'rd%3A1@127.0.0.1:" + port + "/shop"}};
  json bad_password = pg_->config("shop");
  bad_password["password"] = "nope";
  json bad_database = pg_->config("no_such_db");
  json no_server = pg_->config("shop");
  no_server["port"] = std::to_string(free_port());
  struct Case {
    const char* name;
    json config;
    int status;
    const char* message;
  } cases[] = {
      {"standard fields", pg_->config("shop"), 200, "Connection successful"},
      {"conninfo", raw, 200, "Connection successful"},
      {"URI", uri, 200, "Connection successful"},
      {"wrong password", bad_password, 400, "password authentication failed"},
      {"wrong database", bad_database, 400, "does not exist"},
      {"no server", no_server, 400, "Cannot connect to PostgreSQL"},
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
    }
  }
}

TEST_F(PostgresTest, LibpqIsLoadedWithTheFirstPostgresRequestAndNoOtherLibraryWith) {
  ServiceProcess svc(dir_.path());
  ASSERT_EQ(mapped_libraries(svc.pid()), std::vector<std::string>{});
  auto res = svc.post("/api/tables", pg_->config("shop"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(mapped_libraries(svc.pid()), std::vector<std::string>{"libpq.so.5"});
}

TEST_F(PostgresTest, TablesAreSchemaQualifiedAndPreviewValuesStayExact) {
  ServiceProcess svc(dir_.path());
  auto tables = svc.post("/api/tables", pg_->config("shop"));
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->status, 200) << tables->body;
  EXPECT_EQ(json::parse(tables->body),
            json::parse(R"(["Sales Dept.Odd \"Name\", here", "public.cheap", "public.items"])"));

  json req = {{"config", pg_->config("shop")}, {"tableName", "public.items"}, {"page", 1}, {"pageSize", 500}};
  auto page = svc.post("/api/table-data", req);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  const json p = json::parse(page->body);
  EXPECT_EQ(p["totalRows"], 4);
  ASSERT_EQ(p["data"].size(), 4u);
  const json& first = p["data"][0];
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["big"], "9007199254740993");  // beyond 2^53: text
  EXPECT_EQ(first["small"], 7);
  EXPECT_EQ(first["price"], "12345678901234.123456");
  EXPECT_EQ(first["ratio"], 0.1);
  EXPECT_EQ(first["created"], "2026-03-01T07:00:00+00");
  EXPECT_EQ(first["day"], "2026-03-01");
  EXPECT_EQ(first["data"], "AP8KDSwi");
  EXPECT_EQ(first["flag"], true);
  EXPECT_TRUE(first["cash"].is_string());
  EXPECT_EQ(first["total"], "24691357802468.246912");
  EXPECT_TRUE(p["data"][2]["price"].is_null());
  EXPECT_EQ(p["data"][2]["name"], "");
  EXPECT_EQ(p["data"][3]["ratio"], "NaN");

  // Names are matched against the database's own list, never put into SQL as sent.
  for (const char* name : {"items", "public.items; DROP TABLE items", "public.nothing"}) {
    req["tableName"] = name;
    auto res = svc.post("/api/table-data", req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << name;
  }
  // A page far past the end is empty, however far.
  for (long long far : {2LL, 4611686018427387904LL, 9223372036854775807LL}) {
    json beyond = {
        {"config", pg_->config("shop")}, {"tableName", "public.items"}, {"page", far}, {"pageSize", 500}};
    auto res = svc.post("/api/table-data", beyond);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << far << ": " << res->body;
    EXPECT_EQ(json::parse(res->body)["data"].size(), 0u) << far;
  }
  req["tableName"] = "Sales Dept.Odd \"Name\", here";
  auto odd = svc.post("/api/table-data", req);
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->status, 200) << odd->body;
  EXPECT_EQ(json::parse(odd->body)["data"][0]["col \"q\""], "a");
  EXPECT_EQ(digest(*pg_, "shop", "items").substr(0, 2), "4:");
}

TEST_F(PostgresTest, CsvBackupRestoresToTheSameRows) {
  ServiceProcess svc(dir_.path());
  auto events = run_streamed(svc, engine_backup_request(pg_->config("shop"), dir_ / "out",
                                                        {{"appendTimestamp", false}}, kAllTables));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  const fs::path folder = dir_ / "out" / "shop";
  ASSERT_TRUE(fs::is_directory(folder)) << events.back().dump();
  const std::string db = fresh_database();
  restore_csv(folder, db);
  expect_same(db, {"items", kOdd, "cheap"});
  // Serial numbers go on where they were.
  EXPECT_EQ(pg_->sql(db, "SELECT nextval('items_id_seq')").at(0).at(0), "5");
}

TEST_F(PostgresTest, NativeBackupsRestoreWithPgRestore) {
  ServiceProcess svc(dir_.path());
  struct Case {
    const char* name;
    json options;
    json tables;
    std::vector<std::string> same;     // tables that come back whole
    std::vector<std::string> missing;  // tables that are not in the restored database
    std::vector<std::string> empty;    // tables that come back without rows
  } cases[] = {
      {"whole database", {{"exportFormat", "native"}}, kAllTables, {"items", kOdd, "cheap"}, {}, {}},
      {"one table, gzip",
       {{"exportFormat", "native"}, {"compression", "gzip"}},
       {"public.items"},
       {"items"},
       {kOdd},
       {}},
      {"schema only", {{"exportFormat", "native"}, {"backupMode", "schema"}}, kAllTables, {}, {}, {"items"}},
  };
  for (const auto& c : cases) {
    json options = c.options;
    options["appendTimestamp"] = false;
    const fs::path dest = dir_ / ("native_" + std::to_string(&c - cases));
    auto events = run_streamed(svc, engine_backup_request(pg_->config("shop"), dest, options, c.tables));
    ASSERT_FALSE(events.empty()) << c.name;
    ASSERT_TRUE(events.back().value("isComplete", false)) << c.name << ": " << events.back().dump();
    fs::path dump = dest / "shop.dump";
    if (options.value("compression", "") == "gzip") {
      ASSERT_TRUE(fs::exists(dest / "shop.dump.gz")) << c.name;
      ASSERT_EQ(run_program({"/usr/bin/gzip", "-d", (dest / "shop.dump.gz").string()}).code, 0);
    }
    ASSERT_TRUE(fs::exists(dump)) << c.name;
    const std::string db = fresh_database();
    auto r = run_program({pg_->bin("pg_restore"), "-h", "127.0.0.1", "-p", std::to_string(pg_->port()), "-U",
                          "postgres", "-d", db, "--no-owner", dump.string()},
                         {{"PGPASSWORD", PostgresServer::password()}, {"PGCLIENTENCODING", "UTF8"}}, 60000);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    expect_same(db, c.same);
    for (const auto& t : c.missing) {
      EXPECT_NE(pg_->try_sql(db, "SELECT 1 FROM " + t), "") << c.name << " " << t;
    }
    for (const auto& t : c.empty)
      EXPECT_EQ(digest(*pg_, db, t), "0:") << c.name << " " << t;
  }
  // No password reached a log.
  for (const auto& e : fs::recursive_directory_iterator(svc.data_folder() / "logs")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(PostgresServer::password()), std::string::npos) << e.path();
  }
}

TEST_F(PostgresTest, DateFilterKeepsRowsInRange) {
  ServiceProcess svc(dir_.path());
  json options = {{"appendTimestamp", false}, {"backupMode", "data"},     {"enableDateFilter", true},
                  {"dateColumn", "day"},      {"fromDate", "2026-01-01"}, {"toDate", "2026-12-31"}};
  auto events =
      run_streamed(svc, engine_backup_request(pg_->config("shop"), dir_ / "out", options, {"public.items"}));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  auto rows = read_csv(dir_ / "out" / "shop" / "public.items.csv");
  ASSERT_EQ(rows.size(), 3u);  // header and the rows of 2026-03-01 and 2026-06-15
  EXPECT_EQ(rows[1][7], "2026-03-01");
  EXPECT_EQ(rows[2][7], "2026-06-15");
  EXPECT_EQ(rows[2][1], "");            // the empty text
  EXPECT_EQ(rows[2][2], std::nullopt);  // NULL
}

TEST_F(PostgresTest, FailuresLeaveNoBackupBehind) {
  ServiceProcess svc(dir_.path());
  json bad_password = pg_->config("shop");
  bad_password["password"] = "wrong";
  struct Case {
    const char* name;
    json request;
    const char* message;
  } cases[] = {
      {"wrong password", engine_backup_request(bad_password, dir_ / "a", json::object(), {"public.items"}),
       "password authentication failed"},
      {"unknown table",
       engine_backup_request(pg_->config("shop"), dir_ / "b", json::object(), {"public.nope"}),
       "does not exist"},
  };
  for (const auto& c : cases) {
    auto events = run_streamed(svc, c.request);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_TRUE(events.back().value("isError", false)) << c.name;
    EXPECT_NE(events.back().value("status", "").find(c.message), std::string::npos)
        << c.name << ": " << events.back().dump();
    const fs::path dest = c.request["destinationPath"].get<std::string>();
    EXPECT_TRUE(!fs::exists(dest) || list_folder(dest).empty()) << c.name;
  }

  // The server drops the connection in the middle of an export.
  pg_->sql("shop", "CREATE TABLE IF NOT EXISTS locked AS SELECT g AS n FROM generate_series(1, 10) g");
  std::thread holder([&] {
    pg_->sql("shop", "BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(5); COMMIT");
  });
  std::this_thread::sleep_for(300ms);
  auto started = svc.post(
      "/api/backup?runId=gone1",
      engine_backup_request(pg_->config("shop"), dir_ / "c", {{"backupMode", "data"}}, {"public.locked"}));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202);
  bool killed = false;
  for (int i = 0; i < 100 && !killed; ++i) {
    auto r = pg_->sql("postgres",
                      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                      "WHERE application_name = 'kestro-api' AND wait_event_type = 'Lock'");
    killed = r.at(0).at(0) != "0";
    if (!killed) std::this_thread::sleep_for(50ms);
  }
  holder.join();
  ASSERT_TRUE(killed);
  const json run = wait_for_run(svc, "gone1");
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["status"], "Failed");
  EXPECT_NE(run["details"].get<std::string>().find("PostgreSQL"), std::string::npos) << run.dump();
  EXPECT_TRUE(list_folder(dir_ / "c").empty());
  pg_->sql("shop", "DROP TABLE locked");
}

}  // namespace
