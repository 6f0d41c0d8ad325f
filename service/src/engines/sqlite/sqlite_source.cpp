#include "engines/sqlite/sqlite_source.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "engines/registry.hpp"
#include "engines/sqlite/sqlite_sql.hpp"

namespace kestro::service {

using namespace sqlite;

// The checks run in this order so each failure gets its own message: empty, relative, missing, not
// a regular file, not openable, not readable.
SqliteSource::SqliteSource(const std::string& path) : path_(path) {
  if (path.empty()) throw SourceError("No SQLite database file was given (filePath is empty)");
  if (path.front() != '/') {
    throw SourceError("The SQLite database path must be an absolute path: " + path);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw SourceError("The SQLite database file does not exist: " + path);
  }
  if (!S_ISREG(st.st_mode)) throw SourceError("The SQLite database path is not a file: " + path);
  // Read-only, and no URI parsing: the path is a file name and nothing else.
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open can still hand back a handle that holds the error text, so the message is read
  // before the handle is closed.
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw SourceError("Cannot open the SQLite database " + path + ": " + message);
  }
  // Waits up to five seconds on another connection's lock instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
  // Opening does not read the file, so a file with other content opens without error; reading
  // sqlite_schema here is what reveals it.
  sqlite3_stmt* probe = nullptr;
  int check = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_schema", -1, &probe, nullptr);
  if (check == SQLITE_OK) {
    check = sqlite3_step(probe);
    // For this probe a row is success; any other step result keeps its error code and fails the
    // open.
    if (check == SQLITE_ROW) check = SQLITE_OK;
  }
  sqlite3_finalize(probe);
  if (check != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SourceError("The file " + path + " is not a readable SQLite database (" + message + ")");
  }
}

// sqlite3_close on a null handle does nothing.
SqliteSource::~SqliteSource() { sqlite3_close(db_); }

std::unique_ptr<Source> open_sqlite(const ConnectionConfig& config) {
  // A missing file path becomes the empty string, which the constructor rejects with its own
  // message.
  return std::make_unique<SqliteSource>(config.file_path.value_or(""));
}

std::string SqliteSource::file_stem() const { return fs::path(path_).stem().string(); }

std::string SqliteSource::database_name() const { return fs::path(path_).filename().string(); }

std::string SqliteSource::identity() const {
  std::error_code ec;
  // weakly_canonical resolves dot segments and links in the existing part of the path, so two
  // spellings of one file get one identity; on error the path part is empty.
  return "SQLite:" + fs::weakly_canonical(path_, ec).string();
}

std::vector<TableInfo> SqliteSource::tables_and_views() {
  std::vector<TableInfo> out;
  for (const auto& o : schema_objects(db_)) {
    // Shadow tables and sqlite_ tables are left out, so a virtual table is listed once, without
    // its inner tables.
    if ((o.type != "table" && o.type != "view") || o.shadow || is_internal(o.name)) continue;
    out.push_back({o.name, o.type, o.sql, o.is_virtual, o.without_rowid});
  }
  std::sort(out.begin(), out.end(), [](const TableInfo& a, const TableInfo& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> SqliteSource::columns(const TableInfo& table) {
  Statement s(db_, "SELECT name FROM pragma_table_info(?)");
  s.bind(1, table.name);
  std::vector<std::string> out;
  while (s.step())
    out.push_back(s.text(0));
  return out;
}

bool SqliteSource::holds_dates(const TableInfo& table, const std::string& column) {
  std::string declared;
  {
    Statement s(db_, "SELECT upper(type) FROM pragma_table_info(?) WHERE name = ?");
    s.bind(1, table.name);
    s.bind(2, column);
    if (!s.step()) return false;
    declared = s.text(0);
  }
  const auto names = [&](const char* word) { return declared.find(word) != std::string::npos; };
  if (names("DATE") || names("TIME")) return true;
  // SQLite's order of affinities: INT before the texts.
  const bool text = !names("INT") && (names("CHAR") || names("CLOB") || names("TEXT"));
  // Only text-like or untyped columns are scanned. Example: "VARCHAR(20)" names CHAR and no INT,
  // so it is scanned; "BIGINT" and "POINT" both contain INT and return false.
  if (!text && !declared.empty() && declared != "ANY") return false;
  const std::string c = quote_identifier(column);
  // True when no non-NULL value fails the test, so an empty table or an all-NULL column counts as
  // holding dates.
  Statement s(db_, "SELECT NOT EXISTS (SELECT 1 FROM " + quote_identifier(table.name) + " WHERE " + c +
                       " IS NOT NULL AND NOT (typeof(" + c + ") = 'text' AND " + c +
                       " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' AND date(" + c +
                       ") IS NOT NULL))");
  s.step();
  return sqlite3_column_int(s.get(), 0) != 0;
}

long long SqliteSource::count_rows(const TableInfo& table, const std::optional<DateFilter>& filter) {
  const auto [sql, values] = filtered("SELECT count(*) FROM " + quote_identifier(table.name), filter);
  Statement s(db_, sql, values);
  s.step();
  return sqlite3_column_int64(s.get(), 0);
}

SqliteSource::Snapshot::Snapshot(const SqliteSource& source) : db_(source.db_) {
  exec(db_, "BEGIN");
  try {
    // A deferred transaction takes its snapshot at the first read.
    Statement s(db_, "SELECT count(*) FROM sqlite_schema");
    s.step();
  } catch (...) {
    // If the first read fails, the transaction is rolled back so the connection is not left inside
    // BEGIN.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// The transaction only read, so COMMIT just releases it; its result is ignored because a
// destructor must not throw.
SqliteSource::Snapshot::~Snapshot() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

// The caller holds it without knowing its type; the transaction ends when the last owner lets go.
std::shared_ptr<void> SqliteSource::snapshot() { return std::make_shared<Snapshot>(*this); }

}  // namespace kestro::service
