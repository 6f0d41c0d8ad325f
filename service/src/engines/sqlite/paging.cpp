// The preview's pages of a SQLite table: its row count and the rowids its pages start at are
// learnt once and kept until the file changes on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "core/text.hpp"
#include "engines/sqlite/sqlite_source.hpp"
#include "engines/sqlite/sqlite_sql.hpp"

namespace kestro::service {

using namespace sqlite;
namespace {

ojson column_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, col);
      if (std::isfinite(d)) return d;
      return d > 0 ? "Infinity" : "-Infinity";  // JSON has no infinities
    }
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt, col);
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
      return base64_encode(std::string_view(static_cast<const char*>(p), p ? n : 0));
    }
    default:
      return nullptr;
  }
}

}  // namespace

// What a table's row count and page starts are cached against: the database file, its
// write-ahead log and that log's index as they are on disk. Times on disk are too coarse to
// tell two quick commits apart, so the headers count too: the file's change counter moves
// with every commit outside WAL mode, and the log index's with every commit in it.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  off_t wal_size = -1;
  std::string headers;
  bool operator==(const FileIdentity&) const = default;
};

static std::string head_of(const std::string& path, std::size_t bytes) {
  std::string out(bytes, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t n = ::pread(fd, out.data(), bytes, 0);
  ::close(fd);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

static FileIdentity identity_of(const std::string& path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }
  if (::stat((path + "-wal").c_str(), &st) == 0) id.wal_size = st.st_size;
  id.headers = head_of(path, 100) + '|' + head_of(path + "-wal", 32) + '|' + head_of(path + "-shm", 48);
  return id;
}

// Every kStride-th rowid of a table whose rowids have gaps, so that a page deep into it
// starts from a known rowid instead of stepping over every row before it.
constexpr long long kStride = 1024;

struct TableFacts {
  FileIdentity file;
  long long rows = 0;
  std::string rowid;          // the name that reaches the rowid; empty: no rowid order
  long long first_rowid = 0;  // the rowids are first_rowid .. first_rowid + rows - 1
  bool dense = false;
  std::vector<long long> marks;  // marks[i] is the rowid at position i * kStride
};

namespace {

std::mutex facts_mutex;
std::map<std::pair<std::string, std::string>, TableFacts> facts_cache;

// The name under which a rowid table's rowid can be read: one of SQLite's three aliases that
// no column of the table takes for itself. Empty for views, virtual and WITHOUT ROWID tables.
std::string rowid_alias(sqlite3* db, const TableInfo& table) {
  if (table.type != "table") return "";
  Statement kind(db,
                 "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND type = 'table' AND name = ?");
  kind.bind(1, table.name);
  if (!kind.step() || sqlite3_column_int(kind.get(), 0) != 0) return "";
  std::set<std::string> taken;
  Statement cols(db, "SELECT lower(name) FROM pragma_table_info(?)");
  cols.bind(1, table.name);
  while (cols.step())
    taken.insert(cols.text(0));
  for (const char* alias : {"rowid", "_rowid_", "oid"}) {
    if (!taken.count(alias)) return alias;
  }
  return "";
}

TableFacts learn_facts(sqlite3* db, const TableInfo& table, const FileIdentity& file) {
  TableFacts f;
  f.file = file;
  f.rowid = rowid_alias(db, table);
  const std::string quoted = quote_identifier(table.name);
  if (f.rowid.empty()) {
    Statement s(db, "SELECT count(*) FROM " + quoted);
    s.step();
    f.rows = sqlite3_column_int64(s.get(), 0);
    return f;
  }
  {
    Statement s(db, "SELECT count(*), min(" + f.rowid + "), max(" + f.rowid + ") FROM " + quoted);
    s.step();
    f.rows = sqlite3_column_int64(s.get(), 0);
    f.first_rowid = sqlite3_column_int64(s.get(), 1);
    const long long last = sqlite3_column_int64(s.get(), 2);
    // Distinct whole numbers from first to last, as many as the span: every one is taken.
    f.dense = f.rows == 0 || (last >= f.first_rowid && last - f.first_rowid == f.rows - 1);
  }
  if (!f.dense) {
    Statement s(db, "SELECT " + f.rowid + " FROM " + quoted + " ORDER BY " + f.rowid);
    for (long long at = 0; s.step(); ++at) {
      if (at % kStride == 0) f.marks.push_back(sqlite3_column_int64(s.get(), 0));
    }
  }
  return f;
}

}  // namespace

TableFacts SqliteSource::facts(const TableInfo& table) const {
  const FileIdentity file = identity_of(path_);
  const auto key = std::make_pair(path_, table.name);
  {
    std::lock_guard lock(facts_mutex);
    auto it = facts_cache.find(key);
    if (it != facts_cache.end() && it->second.file == file) return it->second;
  }
  TableFacts f = learn_facts(db_, table, file);
  std::lock_guard lock(facts_mutex);
  if (facts_cache.size() >= 64) facts_cache.clear();  // a handful of tables are previewed at a time
  facts_cache[key] = f;
  return f;
}

long long SqliteSource::total_rows(const TableInfo& table) { return facts(table).rows; }

ojson SqliteSource::page(const TableInfo& table, long long page, long long page_size) {
  ojson rows = ojson::array();
  const TableFacts f = facts(table);
  // Past the last row (or so far that the position does not fit a number): nothing to read.
  if (page - 1 > (f.rows - 1) / page_size) return rows;
  const long long skip = (page - 1) * page_size;
  const std::string quoted = quote_identifier(table.name);
  std::string sql;
  long long start_rowid = 0, offset = skip;
  if (f.rowid.empty()) {
    sql = "SELECT * FROM " + quoted + " LIMIT ? OFFSET ?";
  } else if (f.dense) {
    sql = "SELECT * FROM " + quoted + " WHERE " + f.rowid + " >= ? ORDER BY " + f.rowid + " LIMIT ? OFFSET ?";
    start_rowid = f.first_rowid + skip;
    offset = 0;
  } else {
    sql = "SELECT * FROM " + quoted + " WHERE " + f.rowid + " >= ? ORDER BY " + f.rowid + " LIMIT ? OFFSET ?";
    // skip < rows, so its mark exists.
    start_rowid = f.marks[static_cast<std::size_t>(skip / kStride)];
    offset = skip % kStride;
  }
  Statement s(db_, sql);
  int at = 1;
  if (!f.rowid.empty()) s.bind(at++, start_rowid);
  s.bind(at++, page_size);
  s.bind(at, offset);
  const int n = sqlite3_column_count(s.get());
  while (s.step()) {
    ojson row = ojson::object();
    for (int c = 0; c < n; ++c)
      row[sqlite3_column_name(s.get(), c)] = column_value(s.get(), c);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kestro::service
