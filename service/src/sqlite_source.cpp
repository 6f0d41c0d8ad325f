/*
 * Reads a SQLite database file read-only and turns its tables into backups: it lists tables and
 * views, counts and pages rows as JSON, writes the chosen schema as SQL, exports a table as CSV to
 * a file descriptor, and makes a native copy through SQLite's online backup, which prune_copy then
 * trims in place. Statement owns each prepared query so an exception never leaks it.
 * filter_condition builds the date condition that count_rows, export_csv and prune_copy share, so
 * a count and an export select the same rows. On the native path copy_to must finish writing the
 * file before prune_copy opens it.
 */
#include "sqlite_source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include "util.hpp"

namespace kestro::service {
namespace {

// Owns one prepared statement and finalizes it in the destructor, so a throw between prepare and
// the last step still frees it; copying is deleted because two copies would finalize the same
// handle twice.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      throw SourceError(std::string("SQLite could not prepare a query: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the caller's string may be
  // gone before step runs.
  void bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, long long value) { sqlite3_bind_int64(stmt_, index, value); }
  // True while there is a row.
  bool step() {
    // Only ROW and DONE are normal results; any other code throws with the connection's message.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SourceError(std::string("SQLite failed while reading: ") + sqlite3_errmsg(db_));
  }
  std::string text(int col) const {
    // A NULL column gives an empty string; the length comes from column_bytes, so text holding NUL
    // bytes is kept whole.
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // sqlite3_exec may leave no message of its own, so the connection's last error is used
    // instead; its own message is freed before the throw.
    std::string message = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw SourceError("SQLite failed: " + message);
  }
}

// Dates stored as Unix seconds are read as such; texts by SQLite's date functions.
std::string date_expression(const std::string& quoted_column) {
  // Example: an integer 1700000000 goes through datetime(...,'unixepoch') and date() gives a
  // YYYY-MM-DD text, and a text '2024-03-05 10:00' gives '2024-03-05'; a text date() cannot read
  // gives NULL, and the bounds compare as text against that form.
  return "date(CASE WHEN typeof(" + quoted_column + ") IN ('integer','real') THEN datetime(" +
         quoted_column + ",'unixepoch') ELSE " + quoted_column + " END)";
}

// The condition and the values to bind, in order.
std::pair<std::string, std::vector<std::string>> filter_condition(const DateFilter& f) {
  // Example: from "2024-01-01" and to "" give "expr >= ?" with the one value "2024-01-01"; with
  // both bounds empty the condition only keeps rows whose date can be read, and no value is bound.
  const std::string expr = date_expression(quote_identifier(f.column));
  std::string cond;
  std::vector<std::string> values;
  if (!f.from.empty()) {
    cond = expr + " >= ?";
    values.push_back(f.from);
  }
  if (!f.to.empty()) {
    cond += cond.empty() ? "" : " AND ";
    cond += expr + " <= ?";
    values.push_back(f.to);
  }
  if (cond.empty()) cond = expr + " IS NOT NULL";
  return {cond, values};
}

class FdWriter {
 public:
  // Output collects in memory up to 1 MiB before a write; the destructor does not flush, so the
  // caller must call flush after the last put.
  explicit FdWriter(int fd) : fd_(fd) { buffer_.reserve(kSize + 4096); }
  void put(std::string_view s) {
    buffer_.append(s.data(), s.size());
    if (buffer_.size() >= kSize) flush();
  }
  void put(char c) {
    buffer_.push_back(c);
    if (buffer_.size() >= kSize) flush();
  }
  void flush() {
    std::size_t done = 0;
    // A write may take only part of the buffer, so the loop writes again from where it stopped; an
    // interrupted call is retried, and any other error throws.
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SourceError(std::string("cannot write the backup file: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kSize = 1 << 20;
  int fd_;
  std::string buffer_;
};

// Quotes a field only when it holds a comma, a quote or a line break. An empty text is written as
// "" because a NULL writes nothing at all.
void put_csv_text(FdWriter& out, std::string_view s) {
  if (s.empty()) {
    out.put("\"\"");  // an empty text, told apart from NULL
    return;
  }
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.put(s);
    return;
  }
  out.put('"');
  std::size_t start = 0;
  // Each piece is written up to and including a quote, then one more quote doubles it: a"b becomes
  // "a""b".
  for (std::size_t at = s.find('"'); at != std::string_view::npos; at = s.find('"', start)) {
    out.put(s.substr(start, at + 1 - start));
    out.put('"');
    start = at + 1;
  }
  out.put(s.substr(start));
  out.put('"');
}

ojson column_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, col);
      if (std::isfinite(d)) return d;
      // JSON cannot hold an infinite number, so one is stored as the text "Infinity" or
      // "-Infinity".
      return d > 0 ? "Infinity" : "-Infinity";  // JSON has no infinities
    }
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt, col);
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
      // A zero-length blob may come back as a null pointer, so the length is forced to 0 then and
      // base64_encode gets an empty view.
      return base64_encode(std::string_view(static_cast<const char*>(p), p ? n : 0));
    }
    default:
      return nullptr;
  }
}

}  // namespace

// Table names cannot be bound as parameters, so they are put into SQL with each double quote
// doubled: my"t becomes "my""t".
std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Checks are made in order: empty, relative, missing, not a regular file. Each gives its own
// message before SQLite is asked to open anything.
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
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a handle that has to be closed; it is null only when
    // memory ran out.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw SourceError("Cannot open the SQLite database " + path + ": " + message);
  }
  // Waits up to 5 s for a lock held by another writer before a read fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  sqlite3_stmt* probe = nullptr;
  // Opening does not read the file, so this query forces its header to be read; a file that is not
  // a database fails here rather than at the first real query.
  int check = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_schema", -1, &probe, nullptr);
  if (check == SQLITE_OK) {
    check = sqlite3_step(probe);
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

SqliteSource::~SqliteSource() { sqlite3_close(db_); }

std::vector<TableInfo> SqliteSource::tables_and_views() const {
  // The backslash escape is needed because _ is a LIKE wildcard, so SQLite's internal sqlite_
  // objects are left out and nothing else. The sql column may be NULL, and coalesce turns that
  // into an empty string.
  Statement s(db_,
              "SELECT name, type, coalesce(sql, '') FROM sqlite_schema "
              "WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
              "ORDER BY name");
  std::vector<TableInfo> out;
  while (s.step()) out.push_back({s.text(0), s.text(1), s.text(2)});
  return out;
}

std::optional<TableInfo> SqliteSource::find(const std::string& name) const {
  // The schema is queried again on each call, so a table added since the last call is found.
  for (auto& t : tables_and_views()) {
    if (t.name == name) return t;
  }
  return std::nullopt;
}

std::vector<std::string> SqliteSource::columns(const TableInfo& table) const {
  Statement s(db_, "SELECT name FROM pragma_table_info(?)");
  s.bind(1, table.name);
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.text(0));
  return out;
}

long long SqliteSource::count_rows(const TableInfo& table,
                                   const std::optional<DateFilter>& filter) const {
  std::string sql = "SELECT count(*) FROM " + quote_identifier(table.name);
  std::vector<std::string> values;
  if (filter) {
    auto [cond, v] = filter_condition(*filter);
    sql += " WHERE " + cond;
    values = v;
  }
  Statement s(db_, sql);
  for (std::size_t i = 0; i < values.size(); ++i) s.bind(static_cast<int>(i + 1), values[i]);
  // count(*) always returns exactly one row, so the result of step is not checked.
  s.step();
  return sqlite3_column_int64(s.get(), 0);
}

ojson SqliteSource::page(const TableInfo& table, long long page, long long page_size) const {
  Statement s(db_, "SELECT * FROM " + quote_identifier(table.name) + " LIMIT ? OFFSET ?");
  s.bind(1, page_size);
  // Pages start at 1: page 3 of size 50 gives OFFSET 100.
  s.bind(2, (page - 1) * page_size);
  ojson rows = ojson::array();
  const int n = sqlite3_column_count(s.get());
  while (s.step()) {
    ojson row = ojson::object();
    // Values are keyed by column name, so when two columns share a name the later one's value
    // replaces the earlier.
    for (int c = 0; c < n; ++c) row[sqlite3_column_name(s.get(), c)] = column_value(s.get(), c);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Tables are written first, then the indexes and triggers of the chosen tables, then the views, so
// each statement comes after the tables it names. Automatic indexes have no SQL and are skipped.
std::string SqliteSource::schema_sql(const std::vector<TableInfo>& chosen) const {
  std::string out = "-- Schema written by kestro-api from " +
                    fs::path(path_).filename().string() + "\nPRAGMA foreign_keys=OFF;\n";
  std::set<std::string> tables;
  for (const auto& t : chosen) {
    if (t.type == "table") {
      tables.insert(t.name);
      out += t.sql + ";\n";
    }
  }
  Statement s(db_,
              "SELECT tbl_name, sql FROM sqlite_schema WHERE type IN ('index', 'trigger') "
              "AND sql IS NOT NULL ORDER BY type, name");
  while (s.step()) {
    if (tables.count(s.text(0))) out += s.text(1) + ";\n";
  }
  for (const auto& t : chosen) {
    if (t.type == "view") out += t.sql + ";\n";
  }
  return out;
}

long long SqliteSource::export_csv(const TableInfo& table, const std::optional<DateFilter>& filter,
                                   int fd, const std::atomic<bool>& stop,
                                   const ProgressFn& progress) const {
  std::string sql = "SELECT * FROM " + quote_identifier(table.name);
  std::vector<std::string> values;
  if (filter) {
    auto [cond, v] = filter_condition(*filter);
    sql += " WHERE " + cond;
    values = v;
  }
  Statement s(db_, sql);
  for (std::size_t i = 0; i < values.size(); ++i) s.bind(static_cast<int>(i + 1), values[i]);
  FdWriter out(fd);
  sqlite3_stmt* stmt = s.get();
  const int n = sqlite3_column_count(stmt);
  for (int c = 0; c < n; ++c) {
    if (c) out.put(',');
    put_csv_text(out, sqlite3_column_name(stmt, c));
  }
  out.put("\r\n");
  long long rows = 0;
  char number[64];
  while (s.step()) {
    for (int c = 0; c < n; ++c) {
      if (c) out.put(',');
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: {
          // The 64-byte buffer holds any int64 and the shortest text that gives back the same
          // double.
          auto r = std::to_chars(number, number + sizeof number, sqlite3_column_int64(stmt, c));
          out.put(std::string_view(number, static_cast<std::size_t>(r.ptr - number)));
          break;
        }
        case SQLITE_FLOAT: {
          auto r = std::to_chars(number, number + sizeof number, sqlite3_column_double(stmt, c));
          out.put(std::string_view(number, static_cast<std::size_t>(r.ptr - number)));
          break;
        }
        case SQLITE_TEXT:
          put_csv_text(out, std::string_view(
                                reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
          break;
        case SQLITE_BLOB: {
          const void* p = sqlite3_column_blob(stmt, c);
          const auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
          put_csv_text(out, base64_encode(std::string_view(static_cast<const char*>(p), p ? len : 0)));
          break;
        }
        default:
          break;  // NULL: an empty field
      }
    }
    out.put("\r\n");
    // Every 16384 rows (the mask 0x3fff) the stop flag is checked and progress is reported; for
    // example after row 32768.
    if ((++rows & 0x3fff) == 0) {
      if (stop.load()) throw Stopped();
      progress(rows);
    }
  }
  out.flush();
  // A stop noticed only at the end still throws, so a stopped run never reports a finished file.
  if (stop.load()) throw Stopped();
  // On disk before the run renames anything to its final name.
  if (::fsync(fd) != 0) throw SourceError(std::string("cannot write the backup file: ") + std::strerror(errno));
  progress(rows);
  return rows;
}

void SqliteSource::copy_to(const std::string& target, const std::atomic<bool>& stop,
                           const std::function<void(double)>& progress) const {
  sqlite3* dest = nullptr;
  if (sqlite3_open_v2(target.c_str(), &dest,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string message = dest ? sqlite3_errmsg(dest) : "out of memory";
    sqlite3_close(dest);
    throw SourceError("cannot create the native copy: " + message);
  }
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", db_, "main");
  if (backup == nullptr) {
    const std::string message = sqlite3_errmsg(dest);
    sqlite3_close(dest);
    throw SourceError("SQLite's online backup could not start: " + message);
  }
  int rc = SQLITE_OK;
  bool stopped = false;
  do {
    // Copies 1024 pages per step. Progress is the share done: with 4000 pages in total and 3000
    // remaining it reports 0.25.
    rc = sqlite3_backup_step(backup, 1024);
    const int total = sqlite3_backup_pagecount(backup);
    if (total > 0) progress(1.0 - static_cast<double>(sqlite3_backup_remaining(backup)) / total);
    if (stop.load()) {
      stopped = true;
      break;
    }
    // A busy or locked source is not an error: the step is tried again after 50 ms.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(backup);
  // backup_finish leaves its result on the destination connection, so the message is read there
  // before that connection closes.
  const std::string message = sqlite3_errmsg(dest);
  sqlite3_close(dest);
  if (stopped) throw Stopped();
  if (rc != SQLITE_DONE) throw SourceError("SQLite's online backup failed: " + message);
}

// Trims a native copy in one transaction. Tables not in keep are dropped. In "schema" mode the
// kept tables are emptied; in "data" mode their views, triggers and indexes go; otherwise each
// kept table loses the rows its date filters reject.
void prune_copy(const std::string& path, const std::vector<TableInfo>& keep,
                const std::vector<std::pair<std::string, DateFilter>>& filters,
                const std::string& mode, const std::atomic<bool>& stop) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw SourceError("cannot open the native copy: " + message);
  }
  try {
    std::set<std::string> kept;
    for (const auto& t : keep) kept.insert(t.name);
    struct Object {
      std::string type, name, table, sql;
    };
    std::vector<Object> objects;
    {
      // The object list is read before anything is dropped, and the statement is closed before the
      // transaction begins.
      Statement s(db, "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema");
      while (s.step()) objects.push_back({s.text(0), s.text(1), s.text(2), s.text(3)});
    }
    // foreign_keys has no effect inside a transaction, so it is turned off before BEGIN; deleting
    // parent rows then neither cascades nor fails.
    exec(db, "PRAGMA foreign_keys=OFF; BEGIN");
    std::vector<std::string> triggers_to_restore;
    for (const auto& o : objects) {
      if (o.type != "trigger") continue;
      // Dropped first, so that pruning rows fires nothing.
      if (kept.count(o.table) && mode != "data") triggers_to_restore.push_back(o.sql);
      exec(db, "DROP TRIGGER " + quote_identifier(o.name));
    }
    for (const auto& o : objects) {
      if (o.type == "view" && (!kept.count(o.name) || mode == "data")) {
        exec(db, "DROP VIEW " + quote_identifier(o.name));
      }
    }
    for (const auto& o : objects) {
      // Internal tables such as sqlite_sequence cannot be dropped, so they are skipped.
      if (o.type == "table" && !o.name.starts_with("sqlite_") && !kept.count(o.name)) {
        exec(db, "DROP TABLE " + quote_identifier(o.name));
      }
      // An index with no SQL was made by a UNIQUE or PRIMARY KEY constraint; it cannot be dropped
      // on its own and stays.
      if (o.type == "index" && !o.sql.empty() && mode == "data" && kept.count(o.table)) {
        exec(db, "DROP INDEX " + quote_identifier(o.name));
      }
    }
    if (stop.load()) throw Stopped();
    for (const auto& t : keep) {
      if (t.type != "table") continue;
      if (mode == "schema") {
        exec(db, "DELETE FROM " + quote_identifier(t.name));
        continue;
      }
      for (const auto& [table, filter] : filters) {
        if (table != t.name) continue;
        auto [cond, values] = filter_condition(filter);
        // A row whose date cannot be read makes the condition NULL; coalesce turns that into 0, so
        // the row is deleted along with the rows outside the range.
        Statement s(db, "DELETE FROM " + quote_identifier(t.name) + " WHERE NOT coalesce((" +
                            cond + "), 0)");
        for (std::size_t i = 0; i < values.size(); ++i) s.bind(static_cast<int>(i + 1), values[i]);
        s.step();
      }
      if (stop.load()) throw Stopped();
    }
    for (const auto& sql : triggers_to_restore) exec(db, sql);
    exec(db, "COMMIT");
    // VACUUM cannot run inside a transaction, so it follows COMMIT; it gives back the space of the
    // dropped tables and rows.
    exec(db, "VACUUM");
  } catch (...) {
    // Closing the connection rolls back a transaction still open, so a failed prune keeps none of
    // its changes.
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

}  // namespace kestro::service
