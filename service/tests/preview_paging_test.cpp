// Pages of the preview read from a known rowid must hold exactly the rows that stepping over
// every earlier row gives, for every shape of table, and must follow changes to the file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

#include "engines/sqlite/sqlite_source.hpp"
#include "test_support.hpp"

namespace {

using kestro::service::SqliteSource;
using kestro::service::TableInfo;
using kestro::testing::TempDir;
using ojson = nlohmann::ordered_json;

// Runs sql as one script through sqlite3_exec, which runs statement after statement and stops at
// the first that fails. A failure is reported with SQLite's message and the whole script, and the
// test still goes on; only a failed open returns early.
void exec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << "\n" << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

// The rows that LIMIT and OFFSET give, in the order the page promises, as the same JSON.
ojson reference_page(const std::string& file, const std::string& select, long long page, long long size) {
  // Opened read-only, so building the expected page can never change the file that the source
  // under test reads.
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // Page numbers start at 1. For example, page 3 of size 500 becomes "LIMIT 500 OFFSET 1000",
  // which is rows 1001 to 1500 in the select's order.
  const std::string sql =
      select + " LIMIT " + std::to_string(size) + " OFFSET " + std::to_string((page - 1) * size);
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  ojson rows = ojson::array();
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ojson row = ojson::object();
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const char* name = sqlite3_column_name(stmt, c);
      // Each cell's JSON type follows the type SQLite stored for that value, not the column's
      // declared type. Text and blobs alike are read as text.
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          row[name] = static_cast<std::int64_t>(sqlite3_column_int64(stmt, c));
          break;
        case SQLITE_FLOAT:
          row[name] = sqlite3_column_double(stmt, c);
          break;
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        default:
          row[name] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // An offset past the last row leaves the array empty, which is what the source must give there
  // too.
  return rows;
}

TEST(PreviewPaging, EveryPageHoldsTheRowsOffsetGives) {
  TempDir dir;
  const std::string file = (dir / "paging.db").string();
  // 3,000 rows each; "gappy" loses a third of its rows and gets rowids far apart, "late" was
  // filled out of rowid order, "named" has a column called rowid that hides SQLite's own.
  exec(file, R"(
    CREATE TABLE dense (id INTEGER PRIMARY KEY, label TEXT);
    CREATE TABLE gappy (id INTEGER PRIMARY KEY, label TEXT);
    CREATE TABLE late (label TEXT, n INTEGER);
    CREATE TABLE named (rowid TEXT, label TEXT);
    CREATE TABLE keyed (k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;
    CREATE TABLE empty (a INTEGER);
    CREATE INDEX late_by_n ON late (n, label);
    WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000)
      INSERT INTO dense SELECT x, 'row ' || x FROM c;
    WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000)
      INSERT INTO gappy SELECT x * x, 'row ' || x FROM c;
    DELETE FROM gappy WHERE id % 3 = 0;
    WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000)
      INSERT INTO late SELECT 'row ' || x, 3000 - x FROM c;
    WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000)
      INSERT INTO named SELECT 'r' || (3000 - x), 'row ' || x FROM c;
    WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000)
      INSERT INTO keyed SELECT printf('%05d', 7919 * x % 3001), x FROM c;
    CREATE VIEW every_other AS SELECT * FROM dense WHERE id % 2 = 0;
  )");
  // One table or view: its name for find, the reference query, and the row count it must report.
  struct Case {
    const char* table;
    const char* select;  // the order the pages follow
    long long rows;
  };
  // For "named", the reference orders by _rowid_ because the column called rowid hides SQLite's
  // own. "keyed" has no rowid and the view is not a table, so their references have no ORDER BY
  // and the pages must match a plain scan.
  const Case cases[] = {
      {"dense", "SELECT * FROM dense ORDER BY rowid", 3000},
      {"gappy", "SELECT * FROM gappy ORDER BY rowid", 2000},
      {"late", "SELECT * FROM late ORDER BY rowid", 3000},
      {"named", "SELECT * FROM named ORDER BY _rowid_", 3000},
      {"keyed", "SELECT * FROM keyed", 3000},
      {"every_other", "SELECT * FROM every_other", 1500},
      {"empty", "SELECT * FROM empty", 0},
  };
  SqliteSource source(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const auto table = source.find(c.table);
    ASSERT_TRUE(table);
    // For "gappy" this is 2000: 3000 squares were inserted, and x*x is a multiple of 3 exactly
    // when x is, so 1000 were deleted.
    EXPECT_EQ(source.total_rows(*table), c.rows);
    for (long long size : {7LL, 500LL, 1024LL}) {
      // The last page is rows/size rounded up. For example, 2000 rows in pages of 7 give (2000 +
      // 6) / 7 = 286, whose last page holds rows 1996 to 2000. An empty table still counts one
      // page.
      const long long last = c.rows == 0 ? 1 : (c.rows + size - 1) / size;
      // For the empty table this asks for pages 1, 2, 1, 1, 2. last + 1 is always past the end,
      // where both sides must be an empty array.
      for (long long page : {1LL, 2LL, last / 2 + 1, last, last + 1}) {
        SCOPED_TRACE("page " + std::to_string(page) + " of size " + std::to_string(size));
        EXPECT_EQ(source.page(*table, page, size), reference_page(file, c.select, page, size));
      }
    }
    // So far out that the position does not fit a number: simply nothing.
    EXPECT_EQ(source.page(*table, std::numeric_limits<long long>::max(), 10000), ojson::array());
  }
}

TEST(PreviewPaging, FollowsChangesMadeMeanwhile) {
  TempDir dir;
  const std::string file = (dir / "live.db").string();
  exec(file, R"(
    CREATE TABLE t (id INTEGER PRIMARY KEY, label TEXT);
    WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000)
      INSERT INTO t SELECT x, 'row ' || x FROM c;
  )");
  const std::string select = "SELECT * FROM t ORDER BY rowid";
  const TableInfo t{"t", "table", ""};
  {
    // Reads page 10, rows 4501 to 5000, before any change. The source is destroyed at the closing
    // brace, before the first step runs.
    SqliteSource source(file);
    ASSERT_EQ(source.page(t, 10, 500), reference_page(file, select, 10, 500));
  }
  // The sql may hold several statements, which exec runs in order.
  struct Step {
    const char* what;
    const char* sql;
  };
  // Each change is made by another connection between two previews, some in WAL mode.
  const Step steps[] = {
      {"rows deleted at the start", "DELETE FROM t WHERE id <= 700"},
      {"rows added at the end", "INSERT INTO t SELECT id + 10000, label FROM t WHERE id <= 1000"},
      {"the same number of rows, others", "DELETE FROM t WHERE id = 800; INSERT INTO t VALUES (5, 'back')"},
      {"in WAL mode", "PRAGMA journal_mode=WAL; DELETE FROM t WHERE id % 2 = 0"},
      {"in WAL mode again", "DELETE FROM t WHERE id % 3 = 0"},
      {"in WAL mode, the same number of rows", "DELETE FROM t WHERE id = 5; INSERT INTO t VALUES (6, 'six')"},
  };
  // Each step is run by its own connection, and a freshly built source then has to agree with the
  // reference on the count and on several pages.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    exec(file, step.sql);
    SqliteSource source(file);
    // One reference "page" of a million rows holds every row here, since the table never exceeds
    // 5300 rows. Its size is the true count.
    const long long rows = static_cast<long long>(reference_page(file, select, 1, 1000000).size());
    EXPECT_EQ(source.total_rows(t), rows);
    // (rows + 499) / 500 is the last page. For example, 4300 rows after the first step give page
    // 9, holding rows 4001 to 4300.
    for (long long page : {1LL, 3LL, (rows + 499) / 500}) {
      EXPECT_EQ(source.page(t, page, 500), reference_page(file, select, page, 500)) << "page " << page;
    }
  }
}

}  // namespace
