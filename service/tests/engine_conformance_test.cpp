// What every database engine does alike, run by each: SQLite, PostgreSQL, MySQL and MariaDB,
// Firebird, and ODBC, each on the fixture its description in engine_fixtures.hpp gives. What
// only one engine does stays in that engine's own suite.
#include <gtest/gtest.h>

#include <type_traits>

#include "engine_fixtures.hpp"

namespace {

using namespace kestro::testing;

// ---- the suite ----

template <typename Engine>
class EngineConformance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = new Engine(); }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  Engine& engine() { return *engine_; }

  static Engine* engine_;
  TempDir dir_;
};

template <typename Engine>
Engine* EngineConformance<Engine>::engine_ = nullptr;

struct EngineNames {
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same_v<T, SqliteEngine>) return "Sqlite";
    if (std::is_same_v<T, PostgresEngine>) return "Postgres";
    if (std::is_same_v<T, MariadbEngine>) return "Mariadb";
    if (std::is_same_v<T, FirebirdEngine>) return "Firebird";
    return "Odbc";
  }
};

using Engines = ::testing::Types<SqliteEngine, PostgresEngine, MariadbEngine, FirebirdEngine, OdbcEngine>;
TYPED_TEST_SUITE(EngineConformance, Engines, EngineNames);

TYPED_TEST(EngineConformance, ConnectionTestsSayWhatIsWrong) {
  ServiceProcess svc(this->dir_.path(), this->engine().env());
  for (const auto& c : this->engine().connect_cases()) {
    auto res = svc.post("/api/test-connection", c.config);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    const json body = json::parse(res->body);
    EXPECT_NE(body.value("message", "").find(c.message), std::string::npos) << c.name << ": " << res->body;
    if (c.status != 200) continue;
    const auto dbs = body["databases"].get<std::vector<std::string>>();
    if (const char* listed = this->engine().listed_database()) {
      EXPECT_NE(std::find(dbs.begin(), dbs.end(), listed), dbs.end()) << c.name;
    }
    if (const char* unlisted = this->engine().unlisted_database()) {
      EXPECT_EQ(std::find(dbs.begin(), dbs.end(), unlisted), dbs.end()) << c.name;
    }
  }
}

TYPED_TEST(EngineConformance, TablesAreListedAndPreviewValuesStayExact) {
  auto& e = this->engine();
  ServiceProcess svc(this->dir_.path(), e.env());
  auto tables = svc.post("/api/tables", e.tables_config());
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->status, 200) << tables->body;
  EXPECT_EQ(json::parse(tables->body), e.all_tables());

  json req = {{"config", e.config()}, {"tableName", e.preview_table()}, {"page", 1}, {"pageSize", 500}};
  auto page = svc.post("/api/table-data", req);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  const json p = json::parse(page->body);
  EXPECT_EQ(p["totalRows"], e.preview_rows());
  ASSERT_EQ(p["data"].size(), static_cast<std::size_t>(e.preview_rows()));
  for (const auto& c : e.preview_cells())
    EXPECT_EQ(p["data"][c.row][c.column], c.value) << "row " << c.row << ", " << c.column;

  // Names are matched against the database's own list, never put into SQL as sent.
  for (const auto& name : e.unknown_names()) {
    json bad = req;
    bad["tableName"] = name;
    auto res = svc.post("/api/table-data", bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << name;
  }
  // A page far past the end is empty, however far.
  for (long long far : {2LL, 4611686018427387904LL, 9223372036854775807LL}) {
    json beyond = req;
    beyond["page"] = far;
    auto res = svc.post("/api/table-data", beyond);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << far << ": " << res->body;
    EXPECT_EQ(json::parse(res->body)["data"].size(), 0u) << far;
  }
  const auto [odd, cell] = e.odd_table();
  json odd_req = req;
  odd_req["tableName"] = odd;
  auto odd_page = svc.post("/api/table-data", odd_req);
  ASSERT_TRUE(odd_page);
  ASSERT_EQ(odd_page->status, 200) << odd_page->body;
  EXPECT_EQ(json::parse(odd_page->body)["data"][0][cell.first], cell.second);
  // Nothing a name said ran: the table is still whole.
  auto again = svc.post("/api/table-data", req);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body)["totalRows"], e.preview_rows());
}

TYPED_TEST(EngineConformance, CsvBackupRestoresToTheSameRows) {
  auto& e = this->engine();
  ServiceProcess svc(this->dir_.path(), e.env());
  const fs::path out = this->dir_ / "out";
  auto events =
      run_streamed(svc, engine_backup_request(e.config(), out, {{"appendTimestamp", false}}, e.all_tables()));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  const fs::path folder = out / e.stem();
  ASSERT_TRUE(fs::exists(folder / "manifest.json")) << ::testing::PrintToString(list_folder(out));
  e.expect_csv_restores(folder, svc);
}

TYPED_TEST(EngineConformance, DateFilterKeepsRowsInRange) {
  auto& e = this->engine();
  ServiceProcess svc(this->dir_.path(), e.env());
  const DateCase c = e.date_case();
  const fs::path out = this->dir_ / "out";
  auto events = run_streamed(svc, engine_backup_request(c.config, out, c.options, {c.table}));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  const fs::path csv = c.csv.has_parent_path() ? out / c.csv : out / e.stem() / c.csv;
  auto rows = read_csv(csv);
  ASSERT_EQ(rows.size(), c.lines) << csv;
  for (const auto& [row, col, value] : c.cells)
    EXPECT_EQ(rows.at(row).at(col), value) << "row " << row << ", column " << col;
}

// A column of dates or time stamps filters; any other is refused before anything is written,
// by a message that names the column and the table.
TYPED_TEST(EngineConformance, DateFilterTakesOnlyAColumnThatHoldsDates) {
  auto& e = this->engine();
  ServiceProcess svc(this->dir_.path(), e.env());
  int n = 0;
  for (const auto& c : e.date_columns()) {
    const std::string what = c.table + "." + c.column;
    const fs::path dest = this->dir_ / ("dated_" + std::to_string(++n));
    auto events = run_streamed(
        svc, engine_backup_request(c.config, dest, date_filter_options(c.column.c_str()), {c.table}));
    ASSERT_FALSE(events.empty()) << what;
    const json& last = events.back();
    if (c.dates) {
      EXPECT_TRUE(last.value("isComplete", false)) << what << ": " << last.dump();
      continue;
    }
    EXPECT_TRUE(last.value("isError", false)) << what << ": " << last.dump();
    const std::string status = last.value("status", "");
    EXPECT_NE(status.find("The column \"" + c.column + "\" of the table \"" + c.table + "\" holds no dates"),
              std::string::npos)
        << what << ": " << status;
    EXPECT_TRUE(!fs::exists(dest) || list_folder(dest).empty()) << what;
  }
}

TYPED_TEST(EngineConformance, FailuresLeaveNoBackupBehind) {
  auto& e = this->engine();
  ServiceProcess svc(this->dir_.path(), e.env());
  int n = 0;
  for (const auto& c : e.failures()) {
    const fs::path dest = this->dir_ / ("failed_" + std::to_string(++n));
    auto events = run_streamed(svc, engine_backup_request(c.config, dest, json::object(), c.tables));
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_TRUE(events.back().value("isError", false)) << c.name;
    EXPECT_NE(events.back().value("status", "").find(c.message), std::string::npos)
        << c.name << ": " << events.back().dump();
    EXPECT_TRUE(!fs::exists(dest) || list_folder(dest).empty()) << c.name;
  }
}

}  // namespace
