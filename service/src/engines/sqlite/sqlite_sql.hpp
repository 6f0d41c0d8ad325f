// What the SQLite engine's files share: prepared statements, the date filter's condition,
// and the objects of sqlite_schema with their CREATE statements.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engines/source.hpp"

namespace kestro::service::sqlite {

// A prepared statement, finalized when it goes; SourceError when it cannot be prepared or
// fails while stepping.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      throw SourceError(std::string("SQLite could not prepare a query: ") + sqlite3_errmsg(db));
    }
  }
  // Prepared with `values` bound to its parameters, in order.
  Statement(sqlite3* db, const std::string& sql, const std::vector<std::string>& values)
      : Statement(db, sql) {
    for (std::size_t i = 0; i < values.size(); ++i)
      bind(static_cast<int>(i + 1), values[i]);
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

// Runs `sql` (no values); SourceError when it fails.
void exec(sqlite3* db, const std::string& sql);

bool starts_with_nocase(const std::string& s, const std::string& prefix);

// The condition of a date filter and the values to bind, in order.
std::pair<std::string, std::vector<std::string>> filter_condition(const DateFilter& f);

// `sql` with the filter's WHERE when there is one, and the values to bind, in order.
std::pair<std::string, std::vector<std::string>> filtered(std::string sql,
                                                          const std::optional<DateFilter>& filter);

// One object of sqlite_schema, with what the database says of its kind.
struct SchemaObject {
  std::string type, name, table, sql;
  bool is_virtual = false;
  bool shadow = false;  // an inner table of a virtual table
  std::string owner;    // the virtual table of a shadow table
  bool without_rowid = false;
};

// In creation order.
std::vector<SchemaObject> schema_objects(sqlite3* db);

// Whether the name is one of SQLite's own (sqlite_...).
bool is_internal(const std::string& name);

// The object's own CREATE statement; SourceError when its stored text is something else.
std::string create_statement(const SchemaObject& o);

// What a CREATE VIRTUAL TABLE statement says: its module, in lower case, and its arguments.
struct VirtualTableDefinition {
  std::string module;
  std::vector<std::string> arguments;  // as written, without the spaces around them
  // The value of an argument `key = value` (quotes taken off), if one is given.
  std::optional<std::string> option(const std::string& key) const;
  bool full_text() const { return module == "fts3" || module == "fts4" || module == "fts5"; }
  bool rtree() const { return module == "rtree" || module == "rtree_i32"; }
  // The table a full-text table indexes without holding its text (external content), if any.
  std::optional<std::string> content_table() const;
};

VirtualTableDefinition virtual_table_definition(const std::string& sql);

// The message for the first chosen full-text table that indexes a table not chosen, if any.
std::optional<std::string> missing_content_table(const std::vector<TableInfo>& chosen);

}  // namespace kestro::service::sqlite
