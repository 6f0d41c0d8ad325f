#include "engines/sqlite/sqlite_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "engines/registry.hpp"

namespace kestro::service {
namespace {

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      throw SourceError(std::string("SQLite could not prepare a query: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bind(int index, long long value) { sqlite3_bind_int64(stmt_, index, value); }
  // True while there is a row.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SourceError(std::string("SQLite failed while reading: ") + sqlite3_errmsg(db_));
  }
  std::string text(int col) const {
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
    std::string message = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw SourceError("SQLite failed: " + message);
  }
}

// Dates stored as Unix seconds are read as such; texts by SQLite's date functions.
std::string date_expression(const std::string& quoted_column) {
  return "date(CASE WHEN typeof(" + quoted_column + ") IN ('integer','real') THEN datetime(" + quoted_column +
         ",'unixepoch') ELSE " + quoted_column + " END)";
}

// The condition and the values to bind, in order.
std::pair<std::string, std::vector<std::string>> filter_condition(const DateFilter& f) {
  std::vector<std::string> values;
  auto bind = [&values](const std::string& value) {
    values.push_back(value);
    return std::string("?");
  };
  std::string cond = date_condition(f, date_expression(quote_identifier(f.column)), bind, bind);
  return {cond, values};
}

// One object of sqlite_schema, with what the database says of its kind.
struct SchemaObject {
  std::string type, name, table, sql;
  bool is_virtual = false;
  bool shadow = false;  // an inner table of a virtual table
  std::string owner;    // the virtual table of a shadow table
  bool without_rowid = false;
};

bool starts_with_nocase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// In creation order.
std::vector<SchemaObject> schema_objects(sqlite3* db) {
  std::vector<SchemaObject> out;
  {
    Statement s(db, "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema ORDER BY rowid");
    while (s.step()) {
      SchemaObject o;
      o.type = s.text(0);
      o.name = s.text(1);
      o.table = s.text(2);
      o.sql = s.text(3);
      out.push_back(std::move(o));
    }
  }
  std::vector<std::string> virtual_tables;
  for (auto& o : out) {
    if (o.type == "table" && starts_with_nocase(o.sql, "CREATE VIRTUAL TABLE")) {
      o.is_virtual = true;
      virtual_tables.push_back(o.name);
    }
  }
  std::map<std::string, std::pair<std::string, bool>> kinds;  // name -> (kind, without rowid)
  bool listed = true;
  try {
    Statement k(db, "SELECT name, type, wr FROM pragma_table_list WHERE schema = 'main'");
    while (k.step())
      kinds[k.text(0)] = {k.text(1), sqlite3_column_int(k.get(), 2) != 0};
  } catch (const SourceError&) {
    listed = false;  // a module this build lacks: inner tables are then told by their names
  }
  for (auto& o : out) {
    if (o.type != "table" || o.is_virtual) continue;
    auto it = kinds.find(o.name);
    if (it != kinds.end()) o.without_rowid = it->second.second;
    std::string owner;
    for (const auto& v : virtual_tables) {
      if (o.name.size() > v.size() + 1 && o.name.compare(0, v.size() + 1, v + "_") == 0 &&
          v.size() > owner.size()) {
        owner = v;
      }
    }
    const bool shadow = listed ? (it != kinds.end() && it->second.first == "shadow") : !owner.empty();
    if (shadow) {
      o.shadow = true;
      o.owner = owner;
    }
  }
  return out;
}

bool is_internal(const std::string& name) { return starts_with_nocase(name, "sqlite_"); }

// The first statement of a stored definition: anything after its end is never used.
std::string first_statement(const std::string& sql) {
  for (std::size_t at = sql.find(';'); at != std::string::npos; at = sql.find(';', at + 1)) {
    if (sqlite3_complete(sql.substr(0, at + 1).c_str())) return sql.substr(0, at);
  }
  return sql;
}

// The object's own CREATE statement; SourceError when its stored text is something else.
std::string create_statement(const SchemaObject& o) {
  const std::string sql = first_statement(o.sql);
  std::vector<std::string> words;
  std::size_t at = 0;
  while (words.size() < 3 && at < sql.size()) {
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at])))
      ++at;
    std::string w;
    while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at]))) {
      w += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[at++])));
    }
    if (w.empty()) break;
    words.push_back(w);
  }
  std::string keyword = o.type;
  for (char& c : keyword)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::set<std::string> modifiers = {"TEMP", "TEMPORARY", "VIRTUAL", "UNIQUE"};
  const bool ok =
      words.size() >= 2 && words[0] == "CREATE" &&
      (words[1] == keyword || (words.size() >= 3 && modifiers.count(words[1]) && words[2] == keyword));
  // Ending inside a comment or a quote, it would swallow what is written after it.
  if (!ok || !sqlite3_complete((sql + ";").c_str())) {
    throw SourceError("The stored definition of the " + o.type + " \"" + o.name + "\" is not a CREATE " +
                      keyword + " statement; the database may be damaged");
  }
  return sql;
}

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

std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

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
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw SourceError("Cannot open the SQLite database " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  sqlite3_stmt* probe = nullptr;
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

std::unique_ptr<Source> open_sqlite(const ConnectionConfig& config) {
  return std::make_unique<SqliteSource>(config.file_path.value_or(""));
}

std::string SqliteSource::file_stem() const { return fs::path(path_).stem().string(); }

std::string SqliteSource::database_name() const { return fs::path(path_).filename().string(); }

std::string SqliteSource::identity() const {
  std::error_code ec;
  return "SQLite:" + fs::weakly_canonical(path_, ec).string();
}

std::vector<TableInfo> SqliteSource::tables_and_views() {
  std::vector<TableInfo> out;
  for (const auto& o : schema_objects(db_)) {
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

long long SqliteSource::count_rows(const TableInfo& table, const std::optional<DateFilter>& filter) {
  std::string sql = "SELECT count(*) FROM " + quote_identifier(table.name);
  std::vector<std::string> values;
  if (filter) {
    auto [cond, v] = filter_condition(*filter);
    sql += " WHERE " + cond;
    values = v;
  }
  Statement s(db_, sql);
  for (std::size_t i = 0; i < values.size(); ++i)
    s.bind(static_cast<int>(i + 1), values[i]);
  s.step();
  return sqlite3_column_int64(s.get(), 0);
}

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

std::string SqliteSource::schema_sql(const std::vector<TableInfo>& chosen) {
  std::set<std::string> tables, views;
  for (const auto& t : chosen)
    (t.type == "view" ? views : tables).insert(t.name);
  const auto objects = schema_objects(db_);
  // The file's name is the operator's, not SQL: a line break in it must not end the comment.
  std::string from = fs::path(path_).filename().string();
  for (char& c : from) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  std::string out = "-- Schema written by kestro-api from " + from + "\nPRAGMA foreign_keys=OFF;\n";
  auto emit = [&](const SchemaObject& o) { out += create_statement(o) + ";\n"; };
  // Tables first (a virtual table makes its inner tables itself), then their indexes,
  // the views, and last the triggers, which may belong to a view.
  for (const auto& o : objects) {
    if (o.type == "table" && tables.count(o.name)) emit(o);
  }
  for (const auto& o : objects) {
    if (o.type == "index" && !o.sql.empty() && tables.count(o.table)) emit(o);
  }
  for (const auto& o : objects) {
    if (o.type == "view" && views.count(o.name)) emit(o);
  }
  for (const auto& o : objects) {
    if (o.type == "trigger" && (tables.count(o.table) || views.count(o.table))) emit(o);
  }
  return out;
}

namespace {

struct ReadCollector {
  std::set<std::string> names;
};

int collect_reads(void* p, int action, const char* a1, const char*, const char*, const char* inner) {
  auto* c = static_cast<ReadCollector*>(p);
  if (action == SQLITE_READ && a1) c->names.insert(a1);
  if (inner) c->names.insert(inner);  // a view read on the way
  return SQLITE_OK;
}

}  // namespace

std::optional<std::string> SqliteSource::view_missing_source(const std::vector<TableInfo>& chosen) {
  std::set<std::string> have;
  for (const auto& t : chosen)
    have.insert(t.name);
  const auto objects = schema_objects(db_);
  for (const auto& o : objects) {
    if (o.shadow && have.count(o.owner)) have.insert(o.name);
  }
  for (const auto& v : chosen) {
    if (v.type != "view") continue;
    ReadCollector reads;
    sqlite3_set_authorizer(db_, collect_reads, &reads);
    std::string error;
    try {
      Statement s(db_, "SELECT * FROM main." + quote_identifier(v.name));
    } catch (const SourceError& e) {
      error = e.what();
    }
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    if (!error.empty()) return "The view \"" + v.name + "\" cannot be read: " + error;
    for (const auto& name : reads.names) {
      if (name == v.name || is_internal(name) || have.count(name)) continue;
      return "The view \"" + v.name + "\" reads \"" + name +
             "\", which is not among the chosen tables: choose it too, or leave the view out";
    }
  }
  return std::nullopt;
}

long long SqliteSource::export_csv(const TableInfo& table, const std::optional<DateFilter>& filter, int fd,
                                   const std::atomic<bool>& stop, const ProgressFn& progress, CsvFile& file) {
  file.table = table.name;
  file.type = table.type == "view" ? "view" : table.is_virtual ? "virtual" : "table";
  file.columns.clear();
  std::vector<std::string> names;
  {
    // hidden 0: stored columns; generated and hidden columns are not data of their own.
    Statement c(db_, "SELECT name, type FROM pragma_table_xinfo(?) WHERE hidden = 0");
    c.bind(1, table.name);
    while (c.step()) {
      file.columns.push_back({c.text(0), c.text(1)});
      names.push_back(c.text(0));
    }
  }
  // The row id goes along: it is a column already for an INTEGER PRIMARY KEY and for the
  // first column of an R-Tree; any other table that has one gets it as a first column.
  file.rowid.clear();
  bool extra_rowid = false;
  if (table.type == "table" && !table.without_rowid) {
    if (!table.is_virtual) {
      Statement pk(
          db_,
          "SELECT count(*), max(upper(type) = 'INTEGER'), max(name) FROM pragma_table_info(?) WHERE pk > 0");
      pk.bind(1, table.name);
      pk.step();
      if (sqlite3_column_int(pk.get(), 0) == 1 && sqlite3_column_int(pk.get(), 1) == 1)
        file.rowid = pk.text(2);
    } else {
      static const std::regex rtree(R"(^CREATE\s+VIRTUAL\s+TABLE\s.*\sUSING\s+rtree(_i32)?\s*\()",
                                    std::regex::icase);
      if (std::regex_search(table.sql, rtree) && !names.empty()) file.rowid = names.front();
    }
    bool readable = true;
    if (file.rowid.empty() && table.is_virtual) {
      try {
        Statement probe(db_, "SELECT rowid FROM " + quote_identifier(table.name) + " LIMIT 0");
      } catch (const SourceError&) {
        readable = false;
      }
    }
    if (file.rowid.empty() && readable) {
      for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
        const bool taken = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          return n.size() == std::strlen(candidate) && starts_with_nocase(n, candidate);
        });
        if (!taken) {
          file.rowid = candidate;
          extra_rowid = true;
          break;
        }
      }
    }
  }
  std::string sql = "SELECT ";
  std::vector<std::string> header;
  if (extra_rowid) {
    sql += file.rowid;  // a name no column has, so it reaches the row id itself
    header.push_back(file.rowid);
  }
  for (const auto& n : names) {
    if (!header.empty()) sql += ", ";
    sql += quote_identifier(n);
    header.push_back(n);
  }
  sql += " FROM " + quote_identifier(table.name);
  std::vector<std::string> values;
  if (filter) {
    auto [cond, v] = filter_condition(*filter);
    sql += " WHERE " + cond;
    values = v;
  }
  Statement s(db_, sql);
  for (std::size_t i = 0; i < values.size(); ++i)
    s.bind(static_cast<int>(i + 1), values[i]);
  sqlite3_stmt* stmt = s.get();
  const int n = sqlite3_column_count(stmt);
  try {
    CsvWriter out(fd);
    out.header(header);
    long long rows = 0;
    while (s.step()) {
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER:
            out.integer(sqlite3_column_int64(stmt, c));
            break;
          case SQLITE_FLOAT:
            out.real(sqlite3_column_double(stmt, c));
            break;
          case SQLITE_TEXT:
            out.text(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
            break;
          case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(stmt, c);
            const auto len = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
            out.blob(std::string_view(static_cast<const char*>(p), p ? len : 0));
            break;
          }
          default:
            out.null_value();
        }
      }
      out.end_row();
      if ((++rows & 0x3fff) == 0) {
        if (stop.load()) throw Stopped();
        progress(rows);
      }
    }
    if (stop.load()) throw Stopped();
    out.finish();
    file.rows = rows;
    progress(rows);
    return rows;
  } catch (const Stopped&) {
    throw;
  } catch (const SourceError&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw SourceError(e.what());
  }
}

SqliteSource::Snapshot::Snapshot(const SqliteSource& source) : db_(source.db_) {
  exec(db_, "BEGIN");
  try {
    // A deferred transaction takes its snapshot at the first read.
    Statement s(db_, "SELECT count(*) FROM sqlite_schema");
    s.step();
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

SqliteSource::Snapshot::~Snapshot() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

std::shared_ptr<void> SqliteSource::snapshot() { return std::make_shared<Snapshot>(*this); }

void SqliteSource::copy_to(const std::string& target, const std::atomic<bool>& stop,
                           const std::function<void(double)>& progress) const {
  sqlite3* dest = nullptr;
  if (sqlite3_open_v2(target.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string message = dest ? sqlite3_errmsg(dest) : "out of memory";
    sqlite3_close(dest);
    throw SourceError("cannot create the native copy: " + message);
  }
  // The read transaction stays open across the steps: the copy is of one moment, and
  // commits of other programs meanwhile neither reach it nor restart it.
  std::optional<Snapshot> snapshot;
  try {
    snapshot.emplace(*this);
  } catch (...) {
    sqlite3_close(dest);
    throw;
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
    rc = sqlite3_backup_step(backup, 1024);
    const int total = sqlite3_backup_pagecount(backup);
    if (total > 0) progress(1.0 - static_cast<double>(sqlite3_backup_remaining(backup)) / total);
    if (stop.load()) {
      stopped = true;
      break;
    }
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(backup);
  snapshot.reset();
  std::string message = sqlite3_errmsg(dest);
  if (!stopped && rc == SQLITE_DONE) {
    // A copy of a WAL database would be WAL too, which a reader without write access
    // to its folder cannot open.
    char* error = nullptr;
    if (sqlite3_exec(dest, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &error) != SQLITE_OK) {
      message = error ? error : sqlite3_errmsg(dest);
      rc = SQLITE_ERROR;
    }
    sqlite3_free(error);
  }
  sqlite3_close(dest);
  if (stopped) throw Stopped();
  if (rc != SQLITE_DONE) throw SourceError("SQLite's online backup failed: " + message);
}

fs::path SqliteSource::native_backup(const NativeRequest& request, const std::atomic<bool>& stop,
                                     const StepFn& report, const LogFn& log) {
  const fs::path copy = request.folder / (request.base + ".db");
  const bool whole = request.whole_database && request.mode == "both" && request.filters.empty();
  // The copy takes the bar up to `done_at`, or three quarters of it when pruning follows.
  const int done_at = request.done_at;
  const int copied = whole ? done_at : 5 + (done_at - 5) * 3 / 4;
  const std::string copying = "Copying the database with SQLite's online backup...";
  report(5, copying);
  copy_to(copy.string(), stop, [&](double f) { report(5 + static_cast<int>(f * (copied - 5)), copying); });
  if (!whole) {
    report(copied, "Keeping only the chosen tables and rows...");
    prune_copy(copy.string(), request.chosen, request.filters, request.mode, stop);
  }
  ::chmod(copy.c_str(), 0600);
  log("INFO", "Native copy written (" + std::to_string(fs::file_size(copy)) + " bytes)");
  return copy;
}

void prune_copy(const std::string& path, const std::vector<TableInfo>& keep,
                const std::vector<std::pair<std::string, DateFilter>>& filters, const std::string& mode,
                const std::atomic<bool>& stop) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw SourceError("cannot open the native copy: " + message);
  }
  try {
    // What is removed is overwritten, not left in free pages. No VACUUM afterwards: it
    // would renumber the rows of tables without an INTEGER PRIMARY KEY.
    exec(db, "PRAGMA secure_delete=ON");
    exec(db, "PRAGMA foreign_keys=OFF");
    const auto objects = schema_objects(db);
    std::set<std::string> kept;
    for (const auto& t : keep)
      kept.insert(t.name);
    std::set<std::string> shadows;
    for (const auto& o : objects) {
      if (!o.shadow) continue;
      shadows.insert(o.name);
      if (kept.count(o.owner)) kept.insert(o.name);
    }
    exec(db, "BEGIN");
    std::vector<std::string> triggers_to_restore;
    for (const auto& o : objects) {
      if (o.type != "trigger") continue;
      // Dropped first, so that pruning rows fires nothing; the kept ones come back from
      // their own CREATE statement and nothing else of their stored text.
      if (kept.count(o.table) && mode != "data") triggers_to_restore.push_back(create_statement(o));
      exec(db, "DROP TRIGGER " + quote_identifier(o.name));
    }
    for (const auto& o : objects) {
      if (o.type == "view" && (!kept.count(o.name) || mode == "data")) {
        exec(db, "DROP VIEW " + quote_identifier(o.name));
      }
    }
    // Virtual tables first: each takes its inner tables with it.
    for (const auto& o : objects) {
      if (o.type == "table" && o.is_virtual && !kept.count(o.name)) {
        exec(db, "DROP TABLE " + quote_identifier(o.name));
      }
    }
    for (const auto& o : objects) {
      if (o.type == "table" && !o.is_virtual && !o.shadow && !is_internal(o.name) && !kept.count(o.name)) {
        exec(db, "DROP TABLE " + quote_identifier(o.name));
      }
      if (o.type == "index" && !o.sql.empty() && mode == "data" && kept.count(o.table) &&
          !shadows.count(o.table)) {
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
        Statement s(db, "DELETE FROM " + quote_identifier(t.name) + " WHERE NOT coalesce((" + cond + "), 0)");
        for (std::size_t i = 0; i < values.size(); ++i)
          s.bind(static_cast<int>(i + 1), values[i]);
        s.step();
      }
      if (stop.load()) throw Stopped();
    }
    if (mode == "schema") {
      for (const auto& o : objects) {
        if (o.type == "table" && o.name == "sqlite_sequence") exec(db, "DELETE FROM sqlite_sequence");
      }
    }
    for (const auto& sql : triggers_to_restore) {
      Statement s(db, sql);  // one statement, prepared alone
      s.step();
    }
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

}  // namespace kestro::service
