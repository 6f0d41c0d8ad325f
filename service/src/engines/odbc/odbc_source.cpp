// Any database with an ODBC driver, through unixODBC and the operator's ODBC connection
// string. ODBC gives no DDL and no dump tool: the schema is written from the driver's
// catalogue functions (SQLColumns, SQLPrimaryKeys, SQLStatistics), and a native backup is
// refused. Where the driver names an engine this file knows (SQLite, PostgreSQL), that
// engine's own catalogue fills what ODBC cannot tell (its system and inner tables,
// partitions, generated columns, exact types) and its own functions read every value
// exactly; any other driver is read by the types it describes.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "core/text.hpp"
#include "engines/registry.hpp"
#include "engines/server_source.hpp"
#include "kestro/client_library.hpp"

namespace kestro::service {
namespace {

// The functions of unixODBC's driver manager this engine calls, loaded with the first ODBC
// request.
// clang-format off
#define LIBODBC_FUNCTIONS(X) \
  X(SQLAllocHandle) \
  X(SQLBindParameter) \
  X(SQLColAttribute) \
  X(SQLColumns) \
  X(SQLDescribeCol) \
  X(SQLDisconnect) \
  X(SQLDriverConnect) \
  X(SQLEndTran) \
  X(SQLExecDirect) \
  X(SQLFetch) \
  X(SQLFreeHandle) \
  X(SQLGetData) \
  X(SQLGetDiagRec) \
  X(SQLGetInfo) \
  X(SQLNumResultCols) \
  X(SQLPrimaryKeys) \
  X(SQLSetConnectAttr) \
  X(SQLSetEnvAttr) \
  X(SQLSetStmtAttr) \
  X(SQLStatistics) \
  X(SQLTables)
// clang-format on

struct Libodbc {
  LIBODBC_FUNCTIONS(KESTRO_LIBRARY_POINTER)
};

ClientLibrary<Libodbc> libodbc_library("libodbc.so.2", [](auto& library, auto& functions) {
  LIBODBC_FUNCTIONS(KESTRO_LIBRARY_RESOLVE)
});

const Libodbc& odbc() { return libodbc_library.get<SourceError>("ODBC"); }

SQLCHAR* sql_chars(const std::string& text) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string out;
  SQLCHAR state[6], text[1024];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  for (SQLSMALLINT i = 1; i <= 3; ++i) {
    if (!SQL_SUCCEEDED(odbc().SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len))) break;
    if (!out.empty()) out += "; ";
    out += reinterpret_cast<char*>(text);
  }
  return out.empty() ? "no reason given by the driver" : out;
}

bool is_integer(SQLSMALLINT t) {
  return t == SQL_INTEGER || t == SQL_SMALLINT || t == SQL_TINYINT || t == SQL_BIGINT || t == SQL_BIT;
}
bool is_decimal(SQLSMALLINT t) { return t == SQL_DECIMAL || t == SQL_NUMERIC; }
bool is_real(SQLSMALLINT t) { return t == SQL_REAL || t == SQL_FLOAT || t == SQL_DOUBLE; }
bool is_binary(SQLSMALLINT t) { return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY; }
bool is_timestamp(SQLSMALLINT t) { return t == SQL_TYPE_TIMESTAMP || t == SQL_TIMESTAMP; }
bool is_character(SQLSMALLINT t) {
  return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_WCHAR || t == SQL_WVARCHAR;
}

// Decimal digits with an optional leading '-', as a CSV integer is written.
bool integer_text(const std::string& v) {
  const std::size_t from = !v.empty() && v[0] == '-' ? 1 : 0;
  return v.size() > from && std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Statement {
 public:
  Statement(SQLHDBC dbc) {
    if (!SQL_SUCCEEDED(odbc().SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt_))) {
      throw SourceError("ODBC: cannot make a statement: " + diagnostics(SQL_HANDLE_DBC, dbc));
    }
  }
  ~Statement() { odbc().SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  SQLHSTMT get() const { return stmt_; }
  void check(SQLRETURN rc, const std::string& what) {
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      throw SourceError("ODBC could not " + what + ": " + diagnostics(SQL_HANDLE_STMT, stmt_));
    }
  }
  // Binds each parameter (dates as YYYY-MM-DD by default, else texts), then runs `sql`.
  void run(const std::string& sql, const std::vector<std::string>& params, const std::string& what,
           SQLSMALLINT param_type = SQL_TYPE_DATE) {
    params_ = params;
    lengths_.assign(params_.size(), 0);
    for (std::size_t i = 0; i < params_.size(); ++i) {
      lengths_[i] = static_cast<SQLLEN>(params_[i].size());
      const SQLULEN size = param_type == SQL_TYPE_DATE ? 10 : std::max<SQLULEN>(params_[i].size(), 1);
      check(odbc().SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                    param_type, size, 0, params_[i].data(),
                                    static_cast<SQLLEN>(params_[i].size()), &lengths_[i]),
            what);
    }
    check(odbc().SQLExecDirect(stmt_, sql_chars(sql), SQL_NTS), what);
  }
  // The SQL types of the result's columns, as the driver describes them.
  std::vector<SQLSMALLINT> types() {
    SQLSMALLINT n = 0;
    check(odbc().SQLNumResultCols(stmt_, &n), "describe the columns");
    std::vector<SQLSMALLINT> out;
    for (SQLUSMALLINT i = 1; i <= n; ++i) {
      SQLCHAR name[512];
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      check(odbc().SQLDescribeCol(stmt_, i, name, sizeof name, &len, &type, &size, &digits, &nullable),
            "describe the columns");
      out.push_back(type);
    }
    return out;
  }
  bool fetch() {
    const SQLRETURN rc = odbc().SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) return false;
    check(rc, "read a row");
    return true;
  }
  // The value of column `c` (from 1) by the lengths the driver gives, so a NUL inside is
  // kept; nullopt for NULL. `binary`: raw bytes.
  std::optional<std::string> value(SQLUSMALLINT c, bool binary) {
    std::string out;
    char buf[8192];
    for (;;) {
      SQLLEN got = 0;
      const SQLRETURN rc =
          odbc().SQLGetData(stmt_, c, binary ? SQL_C_BINARY : SQL_C_CHAR, buf, sizeof buf, &got);
      if (rc == SQL_NO_DATA) break;
      check(rc, "read a value");
      if (got == SQL_NULL_DATA) return std::nullopt;
      const std::size_t room = binary ? sizeof buf : sizeof buf - 1;
      if (got == SQL_NO_TOTAL || static_cast<std::size_t>(got) > room) {
        out.append(buf, room);
        continue;  // more of it follows
      }
      out.append(buf, static_cast<std::size_t>(got));
      break;
    }
    return out;
  }
  std::optional<double> number(SQLUSMALLINT c) {
    double d = 0;
    SQLLEN ind = 0;
    check(odbc().SQLGetData(stmt_, c, SQL_C_DOUBLE, &d, sizeof d, &ind), "read a value");
    if (ind == SQL_NULL_DATA) return std::nullopt;
    return d;
  }
  // Column `c` of a catalogue function's row as text, "" for NULL.
  std::string text(SQLUSMALLINT c) { return value(c, false).value_or(""); }

 private:
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  std::vector<std::string> params_;
  std::vector<SQLLEN> lengths_;
};

// The day after a YYYY-MM-DD date, in the same form.
std::string next_day(const std::string& date) {
  std::tm t{};
  t.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(date.substr(5, 2)) - 1;
  t.tm_mday = std::stoi(date.substr(8, 2)) + 1;
  t.tm_hour = 12;
  const std::time_t s = timegm(&t);
  std::tm out{};
  gmtime_r(&s, &out);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &out);
  return buf;
}

// The engines behind a driver that this file knows more of than ODBC tells.
enum class Engine { other, sqlite, postgres, mariadb };

// How a value is read and written.
enum class Kind { text, integer, real, decimal, binary, boolean, timestamp, money };

// A column of a table: what the driver's catalogue says of it, and what the engine adds.
struct OdbcColumn {
  std::string name;
  std::string declared;      // the type as schema.sql declares it ("" where the engine allows none)
  SQLSMALLINT sql_type = 0;  // the driver's SQL type
  bool not_null = false;
  std::string generated;  // the column's whole definition when the engine computes it, else ""
  Kind kind = Kind::text;
  std::string engine_type;  // the engine's own name of the type, where it is known
};

// The column of that name, or nullptr.
OdbcColumn* column_named(std::vector<OdbcColumn>& cols, const std::string& name) {
  const auto it = std::find_if(cols.begin(), cols.end(), [&](const OdbcColumn& c) { return c.name == name; });
  return it == cols.end() ? nullptr : &*it;
}

// A cell as read: its kind decides how it is written.
struct Cell {
  Kind kind = Kind::text;
  bool null = true;
  std::string text;  // digits, decimal text, text or bytes
  double real = 0;
};

// The column definitions of a SQLite CREATE TABLE statement, each as written ("a" INTEGER
// GENERATED ALWAYS AS (b * 2) VIRTUAL), by the name they define; table constraints left out.
std::map<std::string, std::string> sqlite_column_definitions(const std::string& create) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  int depth = 0;
  std::string piece;
  auto flush = [&] {
    std::size_t a = piece.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return piece.clear();
    piece = piece.substr(a, piece.find_last_not_of(" \t\r\n") - a + 1);
    std::string name;
    const char open = piece[0];
    if (open == '"' || open == '`' || open == '[' || open == '\'') {
      const char close = open == '[' ? ']' : open;
      for (std::size_t k = 1; k < piece.size(); ++k) {
        if (piece[k] == close) {
          if (close != ']' && k + 1 < piece.size() && piece[k + 1] == close) {
            name += close;
            ++k;
            continue;
          }
          break;
        }
        name += piece[k];
      }
    } else {
      name = piece.substr(0, piece.find_first_of(" \t\r\n("));
    }
    const std::string keyword = lower(name);
    if (open != '"' && open != '`' && open != '[' && open != '\'' &&
        (keyword == "constraint" || keyword == "primary" || keyword == "unique" || keyword == "check" ||
         keyword == "foreign")) {
      return piece.clear();
    }
    out[lower(name)] = piece;
    piece.clear();
  };
  for (; i < create.size(); ++i) {
    const char c = create[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::size_t j = i + 1;
      for (; j < create.size(); ++j) {
        if (create[j] == close) {
          if (close != ']' && j + 1 < create.size() && create[j + 1] == close) {
            ++j;
            continue;
          }
          break;
        }
      }
      if (depth > 0) piece += create.substr(i, j - i + 1);
      i = j;
      continue;
    }
    if (c == '-' && i + 1 < create.size() && create[i + 1] == '-') {
      i = create.find('\n', i);
      if (i == std::string::npos) break;
      if (depth > 0) piece += ' ';
      continue;
    }
    if (c == '/' && i + 1 < create.size() && create[i + 1] == '*') {
      i = create.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
      if (depth > 0) piece += ' ';
      continue;
    }
    if (c == '(') {
      if (++depth == 1) continue;
    } else if (c == ')') {
      if (--depth == 0) {
        flush();
        break;
      }
    } else if (c == ',' && depth == 1) {
      flush();
      continue;
    }
    if (depth > 0) piece += c;
  }
  return out;
}

// Before SQLite 3.37 marked them: the tables named after a virtual table and "_", as its
// modules name their inner tables.
constexpr const char* sqlite_inner_tables =
    "SELECT '', t.name FROM sqlite_master t JOIN sqlite_master v ON v.type = 'table' AND "
    "v.sql LIKE 'CREATE VIRTUAL TABLE%' AND t.name LIKE replace(v.name, '_', '\\_') || '\\_%' ESCAPE '\\' "
    "WHERE t.type = 'table'";

class OdbcSource : public ServerSource {
 public:
  explicit OdbcSource(const ConnectionConfig& config) {
    const std::string text = config.connection_string.value_or("");
    if (text.find('=') == std::string::npos) {
      throw SourceError(
          "The ODBC connection string is empty or holds no key=value pair "
          "(for instance Driver={PostgreSQL};Server=db.example.com;Database=shop;Uid=backup;Pwd=...)");
    }
    odbc().SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    odbc().SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    odbc().SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    odbc().SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
    SQLCHAR out[1024];
    SQLSMALLINT out_len = 0;
    const SQLRETURN rc = odbc().SQLDriverConnect(dbc_, nullptr, sql_chars(text), SQL_NTS, out, sizeof out,
                                                 &out_len, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      const std::string why = diagnostics(SQL_HANDLE_DBC, dbc_);
      odbc().SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      odbc().SQLFreeHandle(SQL_HANDLE_ENV, env_);
      throw SourceError("Cannot connect through ODBC: " + why);
    }
    connected_ = true;
    // Nothing is written through this connection.
    odbc().SQLSetConnectAttr(dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
    quote_ = info(SQL_IDENTIFIER_QUOTE_CHAR);
    if (quote_ == " ") quote_.clear();  // the driver quotes nothing
    escape_ = info(SQL_SEARCH_PATTERN_ESCAPE);
    database_ = info(SQL_DATABASE_NAME);
    source_name_ = info(SQL_DATA_SOURCE_NAME);
    server_ = info(SQL_SERVER_NAME);
    const std::string dbms = info(SQL_DBMS_NAME);
    engine_ = dbms == "SQLite"                       ? Engine::sqlite
              : dbms == "PostgreSQL"                 ? Engine::postgres
              : dbms == "MariaDB" || dbms == "MySQL" ? Engine::mariadb
                                                     : Engine::other;
    if (engine_ == Engine::mariadb) {
      // Time stamps are read in UTC, as the README's restore loads them.
      Statement s(dbc_);
      s.run("SET time_zone = '+00:00'", {}, "read time stamps in UTC");
    }
  }
  ~OdbcSource() override {
    if (connected_) odbc().SQLDisconnect(dbc_);
    odbc().SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    odbc().SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  std::vector<TableInfo> tables_and_views() override {
    const std::set<std::pair<std::string, std::string>> hidden = engine_tables();
    Statement s(dbc_);
    s.check(odbc().SQLTables(s.get(), nullptr, 0, nullptr, 0, nullptr, 0, sql_chars("TABLE,VIEW"), SQL_NTS),
            "list the tables");
    std::vector<TableInfo> out;
    parts_.clear();
    while (s.fetch()) {
      const std::string catalog = s.text(1);
      const std::string schema = s.text(2);
      const std::string name = s.text(3);
      const std::string type = s.text(4);
      if (schema == "information_schema" || schema.rfind("pg_", 0) == 0 || schema == "sys" ||
          schema == "INFORMATION_SCHEMA" || name.empty() || hidden.count({schema, name}) != 0) {
        continue;
      }
      if (other_catalog(catalog)) continue;
      TableInfo t{schema.empty() ? name : schema + "." + name, type == "VIEW" ? "view" : "table",
                  schema.empty() ? quoted(name) : quoted(schema) + "." + quoted(name)};
      parts_[t.sql] = {schema, name};
      out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(), [](const TableInfo& a, const TableInfo& b) { return a.name < b.name; });
    return out;
  }

  long long count(const TableInfo& table, const std::string& sql,
                  const std::vector<std::string>& params) override {
    // An inheritance parent's own rows only, as its file holds them.
    std::string own = sql;
    const std::string plain = "FROM " + table.sql;
    if (const auto at = own.find(plain); at != std::string::npos)
      own.replace(at, plain.size(), "FROM " + from(table));
    Statement s(dbc_);
    s.run(own, params, "count the rows of " + table.name);
    if (!s.fetch()) return 0;
    return std::atoll(s.value(1, false).value_or("0").c_str());
  }

  ojson page(const TableInfo& table, long long page, long long page_size) override {
    const auto& cols = table_columns(table);
    Statement s(dbc_);
    // ODBC has no common OFFSET: the rows before the page are read and skipped.
    odbc().SQLSetStmtAttr(s.get(), SQL_ATTR_MAX_ROWS,
                          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(page * page_size)), 0);
    s.run("SELECT " + select_list(cols) + " FROM " + from(table), {}, "read " + table.name);
    const auto types = s.types();
    ojson rows = ojson::array();
    for (long long skip = (page - 1) * page_size; skip > 0; --skip) {
      if (!s.fetch()) return rows;
    }
    while (static_cast<long long>(rows.size()) < page_size && s.fetch()) {
      ojson row = ojson::object();
      for (std::size_t i = 0; i < cols.size(); ++i) {
        const Cell cell = read_cell(s, cols[i], types, i);
        row[cols[i].name] = json_of(cell);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::shared_ptr<void> snapshot() override {
    // One transaction for the whole backup where the driver has them.
    odbc().SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION,
                             reinterpret_cast<SQLPOINTER>(SQL_TXN_REPEATABLE_READ), 0);
    odbc().SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    return std::shared_ptr<void>(nullptr, [this](void*) {
      odbc().SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
      odbc().SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    });
  }

  SchemaSql schema_sql(const std::vector<TableInfo>& chosen) override {
    std::string out = "-- Schema written by kestro-api from the driver's catalogue (ODBC gives no DDL)\n";
    std::string after, views;
    std::set<std::string> schemas;
    for (const auto& t : chosen) {
      if (t.type == "view") {
        views += "-- view " + t.name + ": its definition is not available through ODBC\n";
        continue;
      }
      const auto& [schema, name] = parts_.at(t.sql);
      if (engine_ == Engine::postgres && schema != "public" && schemas.insert(schema).second) {
        out += "CREATE SCHEMA IF NOT EXISTS " + quoted(schema) + ";\n";
      }
      if (engine_ == Engine::sqlite) {
        // A virtual table is made by its module, which makes its inner tables too.
        const std::string create = sqlite_definition(name);
        if (lower(create.substr(0, 20)) == "create virtual table") {
          out += create + ";\n";
          continue;
        }
      }
      const std::vector<std::string> key = primary_key(t);
      out += "CREATE TABLE " + t.sql + " (";
      bool first = true;
      for (const auto& c : table_columns(t)) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        if (!c.generated.empty()) {
          out += c.generated;
          continue;
        }
        out += quoted(c.name);
        if (!c.declared.empty()) out += " " + c.declared;
        if (c.not_null) out += " NOT NULL";
      }
      if (!key.empty()) out += ",\n  PRIMARY KEY (" + column_list(key) + ")";
      out += "\n);\n";
      after += indexes(t, key);
    }
    return {out + views, after};
  }

  long long export_csv(const TableInfo& table, const std::optional<DateFilter>& filter, int fd,
                       const std::atomic<bool>& stop, const ProgressFn& progress, CsvFile& file) override {
    std::vector<std::string> header;
    export_columns(table, file, header);
    std::vector<OdbcColumn> cols;
    for (const auto& c : table_columns(table))
      if (c.generated.empty()) cols.push_back(c);
    Statement s(dbc_);
    std::vector<std::string> params;
    s.run("SELECT " + select_list(cols) + " FROM " + from(table) + where(filter, params), params,
          "export " + table.name);
    const auto types = s.types();
    CsvWriter out(fd);
    out.header(header);
    long long rows = 0;
    while (s.fetch()) {
      for (std::size_t i = 0; i < cols.size(); ++i)
        write_cell(out, read_cell(s, cols[i], types, i));
      out.end_row();
      count_exported_row(rows, stop, progress);
    }
    return finish_export(out, rows, stop, file);
  }

  void check_native_tool() override {
    throw SourceError("ODBC connections have no native backup format: choose the data export (CSV)");
  }
  fs::path dump(const NativeRequest&, const std::atomic<bool>&, const StepFn&, const LogFn&) override {
    check_native_tool();
    return {};
  }

  std::string file_stem() const override {
    const std::string name = fs::path(database_).stem().string();
    return !name.empty() ? name : !source_name_.empty() ? source_name_ : "odbc";
  }
  std::string database_name() const override { return database_.empty() ? source_name_ : database_; }
  std::string identity() const override {
    return "Other / ODBC:" + source_name_ + ":" + server_ + "/" + database_;
  }

 private:
  std::string info(SQLUSMALLINT what) {
    SQLCHAR buf[1024] = {0};
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(odbc().SQLGetInfo(dbc_, what, buf, sizeof buf, &len))) return "";
    return reinterpret_cast<char*>(buf);
  }

  // A driver whose catalogues are the server's databases (MariaDB's) lists the tables of every
  // one, the server's own among them: those of the connection's database are its.
  bool other_catalog(const std::string& catalog) const {
    return !catalog.empty() && !database_.empty() && catalog != database_;
  }

  // Delimited by the driver's own quote character; a driver that quotes nothing leaves names bare.
  std::string quoted(const std::string& name) const {
    return quote_.size() == 1 ? quote_identifier(name, quote_[0]) : quote_ + name + quote_;
  }
  std::string column_list(const std::vector<std::string>& names) const {
    std::string out;
    for (const auto& n : names)
      out += (out.empty() ? "" : ", ") + quoted(n);
    return out;
  }

  // A name as a catalogue function's search pattern that matches it alone.
  std::string pattern(const std::string& name) const {
    if (escape_.empty()) return name;
    std::string out;
    for (char c : name) {
      if (c == '_' || c == '%' || std::string(1, c) == escape_) out += escape_;
      out += c;
    }
    return out;
  }

  // The tables the engine keeps for itself, which its driver lists with the user's: SQLite's
  // own (sqlite_sequence, sqlite_stat1, ...) and the inner tables of its virtual tables;
  // PostgreSQL's partitions, whose rows their partitioned table holds.
  std::set<std::pair<std::string, std::string>> engine_tables() {
    std::set<std::pair<std::string, std::string>> out;
    auto add = [&](const std::string& sql) {
      Statement s(dbc_);
      s.run(sql, {}, "list the engine's own tables");
      while (s.fetch())
        out.insert({s.text(1), s.text(2)});
    };
    if (engine_ == Engine::sqlite) {
      add("SELECT '', name FROM sqlite_master WHERE type = 'table' AND name LIKE 'sqlite\\_%' ESCAPE '\\'");
      try {
        // Inner tables are marked so from SQLite 3.37 on.
        add("SELECT '', name FROM pragma_table_list WHERE schema = 'main' AND type = 'shadow'");
      } catch (const SourceError&) {
        add(sqlite_inner_tables);
      }
    } else if (engine_ == Engine::postgres) {
      add("SELECT n.nspname, c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
          "n.oid = c.relnamespace WHERE c.relispartition");
      Statement parents(dbc_);
      parents.run(
          "SELECT n.nspname, c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
          "n.oid = c.relnamespace WHERE c.relkind = 'r' AND c.relhassubclass",
          {}, "list the inheritance parents");
      parents_.clear();
      while (parents.fetch())
        parents_.insert({parents.text(1), parents.text(2)});
    }
    return out;
  }

  // What a query reads the table from: an inheritance parent's own rows, without its
  // children's (which their own files hold).
  std::string from(const TableInfo& table) const {
    const auto it = parts_.find(table.sql);
    if (engine_ == Engine::postgres && it != parts_.end() && parents_.count(it->second) != 0) {
      return "ONLY " + table.sql;
    }
    return table.sql;
  }

  // The declared type from the driver's description, with its length or precision.
  static std::string declared(const std::string& type_name, SQLSMALLINT type, long long size, int digits) {
    std::string t = type_name.empty() ? "TEXT" : type_name;
    if (t.find('(') != std::string::npos) return t;
    if ((is_character(type) || type == SQL_BINARY || type == SQL_VARBINARY) && size > 0 && size < 65536) {
      t += "(" + std::to_string(size) + ")";
    } else if (is_decimal(type) && size > 0) {
      t += "(" + std::to_string(size) + "," + std::to_string(digits) + ")";
    }
    return t;
  }

  static Kind kind_of(SQLSMALLINT type, const std::string& type_name) {
    const std::string name = lower(type_name);
    if (name == "money") return Kind::money;
    if (is_binary(type)) return Kind::binary;
    if (is_integer(type)) return Kind::integer;
    if (is_decimal(type)) return Kind::decimal;
    if (is_real(type)) return Kind::real;
    if (is_timestamp(type)) return Kind::timestamp;
    return Kind::text;
  }

  // The table's columns in their order: the driver's SQLColumns, and what the engine adds.
  const std::vector<OdbcColumn>& table_columns(const TableInfo& table) {
    if (const auto it = columns_.find(table.sql); it != columns_.end()) return it->second;
    if (parts_.empty()) tables_and_views();
    const auto part = parts_.find(table.sql);
    if (part == parts_.end()) throw SourceError("The table " + table.name + " does not exist");
    const auto& [schema, name] = part->second;
    std::vector<OdbcColumn> cols;
    {
      Statement s(dbc_);
      const std::string schema_pattern = pattern(schema), name_pattern = pattern(name);
      s.check(odbc().SQLColumns(s.get(), nullptr, 0, schema.empty() ? nullptr : sql_chars(schema_pattern),
                                schema.empty() ? 0 : SQL_NTS, sql_chars(name_pattern), SQL_NTS, nullptr, 0),
              "read the columns of " + table.name);
      while (s.fetch()) {
        if (s.text(3) != name || (!schema.empty() && s.text(2) != schema) || other_catalog(s.text(1)))
          continue;
        OdbcColumn c;
        c.name = s.text(4);
        c.sql_type = static_cast<SQLSMALLINT>(std::atoi(s.text(5).c_str()));
        const std::string type_name = s.text(6);
        const std::string size = s.text(7);
        const int digits = std::atoi(s.text(9).c_str());
        c.not_null = s.text(11) == std::to_string(SQL_NO_NULLS);
        c.declared =
            engine_ == Engine::sqlite
                ? type_name
                : declared(type_name, c.sql_type, size.empty() ? 0 : std::atoll(size.c_str()), digits);
        c.kind = kind_of(c.sql_type, type_name);
        cols.push_back(std::move(c));
      }
    }
    if (engine_ == Engine::sqlite) add_sqlite_generated(name, cols);
    if (engine_ == Engine::postgres) postgres_types(schema, name, cols);
    if (engine_ == Engine::mariadb) mariadb_types(name, cols);
    if (cols.empty()) throw SourceError("The table " + table.name + " has no columns the driver describes");
    return columns_[table.sql] = std::move(cols);
  }

  // A SQLite table's own CREATE statement.
  std::string sqlite_definition(const std::string& table) {
    Statement s(dbc_);
    s.run("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table},
          "read the definition of " + table, SQL_VARCHAR);
    return s.fetch() ? s.text(1) : "";
  }

  // SQLite's driver leaves generated columns out of SQLColumns: they come back in their
  // places with their definitions from the table's CREATE statement.
  void add_sqlite_generated(const std::string& table, std::vector<OdbcColumn>& cols) {
    const auto definitions = sqlite_column_definitions(sqlite_definition(table));
    Statement s(dbc_);
    s.run("SELECT name, type, hidden FROM pragma_table_xinfo(?) ORDER BY cid", {table},
          "read the columns of " + table, SQL_VARCHAR);
    std::vector<OdbcColumn> all;
    std::size_t next = 0;
    while (s.fetch()) {
      const std::string name = s.text(1);
      const std::string hidden = s.text(3);
      if (hidden == "2" || hidden == "3") {
        OdbcColumn c;
        c.name = name;
        c.declared = s.text(2);
        const auto d = definitions.find(lower(name));
        c.generated = d != definitions.end() ? d->second : quoted(name) + " " + c.declared;
        all.push_back(std::move(c));
      } else if (hidden == "0" && next < cols.size()) {
        all.push_back(std::move(cols[next++]));
      }
    }
    while (next < cols.size())
      all.push_back(std::move(cols[next++]));
    cols = std::move(all);
  }

  // PostgreSQL's own names of the types (numeric without a precision stays so, arrays and
  // time stamps with their zone), and its generated columns with their expressions.
  void postgres_types(const std::string& schema, const std::string& table, std::vector<OdbcColumn>& cols) {
    Statement s(dbc_);
    s.run(
        "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attgenerated, "
        "pg_catalog.pg_get_expr(d.adbin, d.adrelid), t.typname "
        "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
        "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE n.nspname = ? AND c.relname = ? AND a.attnum > 0 AND NOT a.attisdropped",
        {schema, table}, "read the column types of " + table, SQL_VARCHAR);
    while (s.fetch()) {
      const std::string name = s.text(1);
      OdbcColumn* c = column_named(cols, name);
      if (!c) continue;
      c->declared = s.text(2);
      if (s.text(3) == "s") {
        c->generated = quoted(name) + " " + c->declared + " GENERATED ALWAYS AS (" + s.text(4) + ") STORED";
      }
      const std::string t = s.text(5);
      c->kind = t == "int2" || t == "int4" || t == "int8" || t == "oid" ? Kind::integer
                : t == "numeric"                                        ? Kind::decimal
                : t == "float4" || t == "float8"                        ? Kind::real
                : t == "bytea"                                          ? Kind::binary
                : t == "bool"                                           ? Kind::boolean
                : t == "timestamp" || t == "timestamptz"                ? Kind::timestamp
                                                                        : Kind::text;
    }
  }

  // MariaDB's and MySQL's own column types (lengths, unsigned, fractions of a second), and
  // their generated columns with their expressions.
  void mariadb_types(const std::string& table, std::vector<OdbcColumn>& cols) {
    Statement s(dbc_);
    s.run(
        "SELECT COLUMN_NAME, COLUMN_TYPE, DATA_TYPE, EXTRA, GENERATION_EXPRESSION FROM "
        "information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
        {table}, "read the column types of " + table, SQL_VARCHAR);
    while (s.fetch()) {
      const std::string name = s.text(1);
      OdbcColumn* c = column_named(cols, name);
      if (!c) continue;
      c->declared = s.text(2);
      const std::string t = lower(s.text(3));
      const std::string extra = lower(s.text(4));
      if (extra.find("generated") != std::string::npos) {
        c->generated = quoted(name) + " " + c->declared + " AS (" + s.text(5) + ")" +
                       (extra.find("stored") != std::string::npos ? " STORED" : " VIRTUAL");
      }
      c->engine_type = t;
      c->kind = t == "tinyint" || t == "smallint" || t == "mediumint" || t == "int" || t == "bigint" ||
                        t == "bit" || t == "year"
                    ? Kind::integer
                : t == "decimal"                                                           ? Kind::decimal
                : t == "float" || t == "double"                                            ? Kind::real
                : t.find("blob") != std::string::npos || t == "binary" || t == "varbinary" ? Kind::binary
                : t == "datetime" || t == "timestamp"                                      ? Kind::timestamp
                                                                                           : Kind::text;
    }
  }

  std::vector<std::string> primary_key(const TableInfo& table) {
    const auto& [schema, name] = parts_.at(table.sql);
    Statement s(dbc_);
    s.check(odbc().SQLPrimaryKeys(s.get(), nullptr, 0, schema.empty() ? nullptr : sql_chars(schema),
                                  schema.empty() ? 0 : SQL_NTS, sql_chars(name), SQL_NTS),
            "read the primary key of " + table.name);
    std::map<int, std::string> key;
    while (s.fetch()) {
      if (s.text(3) != name || other_catalog(s.text(1))) continue;
      key[std::atoi(s.text(5).c_str())] = s.text(4);
    }
    std::vector<std::string> out;
    for (auto& [seq, column] : key)
      out.push_back(column);
    return out;
  }

  // CREATE INDEX statements for the table's indexes but its primary key's, from SQLStatistics.
  std::string indexes(const TableInfo& table, const std::vector<std::string>& key) {
    const auto& [schema, name] = parts_.at(table.sql);
    if (engine_ == Engine::postgres) {
      // PostgreSQL's own definitions: expressions, conditions and methods too.
      Statement s(dbc_);
      s.run(
          "SELECT pg_catalog.pg_get_indexdef(i.indexrelid) FROM pg_catalog.pg_index i "
          "JOIN pg_catalog.pg_class c ON c.oid = i.indrelid JOIN pg_catalog.pg_namespace n ON n.oid = "
          "c.relnamespace WHERE n.nspname = ? AND c.relname = ? AND NOT i.indisprimary ORDER BY 1",
          {schema, name}, "read the indexes of " + table.name, SQL_VARCHAR);
      std::string out;
      while (s.fetch())
        out += s.text(1) + ";\n";
      return out;
    }
    if (engine_ == Engine::sqlite) return sqlite_indexes(table);
    if (engine_ == Engine::mariadb) return mariadb_indexes(table);
    std::set<std::string> names;
    for (const auto& c : table_columns(table))
      names.insert(c.name);
    struct Index {
      bool unique = false;
      std::map<int, std::string> columns;
      bool whole = true;  // every part is a column by its name
    };
    std::map<std::string, Index> found;
    std::vector<std::string> order;
    {
      Statement s(dbc_);
      s.check(odbc().SQLStatistics(s.get(), nullptr, 0, schema.empty() ? nullptr : sql_chars(schema),
                                   schema.empty() ? 0 : SQL_NTS, sql_chars(name), SQL_NTS, SQL_INDEX_ALL,
                                   SQL_QUICK),
              "read the indexes of " + table.name);
      while (s.fetch()) {
        if (s.text(3) != name || other_catalog(s.text(1)) || s.text(7) == std::to_string(SQL_TABLE_STAT))
          continue;
        const std::string index = s.text(6);
        if (index.empty()) continue;
        if (!found.count(index)) order.push_back(index);
        Index& i = found[index];
        i.unique = s.text(4) == "0";
        const auto column = s.value(9, false);
        if (!column || names.count(*column) == 0) {
          i.whole = false;
          continue;
        }
        i.columns[std::atoi(s.text(8).c_str())] = quoted(*column) + (s.text(10) == "D" ? " DESC" : "");
      }
    }
    std::string out;
    for (const auto& index_name : order) {
      const Index& i = found[index_name];
      std::vector<std::string> cols;
      for (const auto& [seq, c] : i.columns)
        cols.push_back(c);
      std::vector<std::string> quoted_key;
      for (const auto& k : key)
        quoted_key.push_back(quoted(k));
      if (i.unique && cols == quoted_key) continue;  // the primary key, made with the table
      if (!i.whole || cols.empty()) {
        out += "-- index " + index_name + " of " + table.name +
               ": its expression is not available through ODBC\n";
        continue;
      }
      std::string list;
      for (const auto& c : cols)
        list += (list.empty() ? "" : ", ") + c;
      out += std::string("CREATE ") + (i.unique ? "UNIQUE " : "") + "INDEX " + quoted(index_name) + " ON " +
             table.sql + " (" + list + ");\n";
    }
    return out;
  }

  // SQLite's own CREATE INDEX statements, and a UNIQUE constraint's index (which SQLite
  // names itself) as a unique index on its columns.
  std::string sqlite_indexes(const TableInfo& table) {
    const std::string& name = parts_.at(table.sql).second;
    std::string out;
    {
      Statement s(dbc_);
      s.run(
          "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL ORDER BY "
          "name",
          {name}, "read the indexes of " + table.name, SQL_VARCHAR);
      while (s.fetch())
        out += s.text(1) + ";\n";
    }
    Statement s(dbc_);
    s.run(
        "SELECT l.name, x.name, x.\"desc\" FROM pragma_index_list(?) l JOIN pragma_index_xinfo(l.name) x ON "
        "x.key = 1 WHERE l.origin = 'u' ORDER BY l.seq, x.seqno",
        {name}, "read the indexes of " + table.name, SQL_VARCHAR);
    std::map<std::string, std::string> unique;
    std::vector<std::string> order;
    while (s.fetch()) {
      const std::string index = s.text(1);
      if (!unique.count(index)) order.push_back(index);
      std::string& list = unique[index];
      list += (list.empty() ? "" : ", ") + quoted(s.text(2)) + (s.text(3) == "1" ? " DESC" : "");
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      out += "CREATE UNIQUE INDEX " + quoted(name + "_unique_" + std::to_string(i + 1)) + " ON " + table.sql +
             " (" + unique[order[i]] + ");\n";
    }
    return out;
  }

  // MariaDB's and MySQL's indexes with their prefix lengths, orders and kinds.
  std::string mariadb_indexes(const TableInfo& table) {
    const std::string& name = parts_.at(table.sql).second;
    Statement s(dbc_);
    s.run(
        "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, SUB_PART, COLLATION, INDEX_TYPE FROM "
        "information_schema.STATISTICS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND INDEX_NAME <> 'PRIMARY' ORDER BY INDEX_NAME, "
        "SEQ_IN_INDEX",
        {name}, "read the indexes of " + table.name, SQL_VARCHAR);
    std::string out, current, list, head;
    auto flush = [&] {
      if (!current.empty()) out += head + list + ");\n";
    };
    while (s.fetch()) {
      const std::string index = s.text(1);
      if (index != current) {
        flush();
        current = index;
        list.clear();
        const std::string kind = s.text(6);
        head = std::string("CREATE ") +
               (kind == "FULLTEXT"  ? "FULLTEXT "
                : kind == "SPATIAL" ? "SPATIAL "
                : s.text(2) == "0"  ? "UNIQUE "
                                    : "") +
               "INDEX " + quoted(index) + " ON " + table.sql + " (";
      }
      const std::string part = s.text(4);
      list += (list.empty() ? "" : ", ") + quoted(s.text(3)) + (part.empty() ? "" : "(" + part + ")") +
              (s.text(5) == "D" ? " DESC" : "");
    }
    flush();
    return out;
  }

  // The select list that reads `cols` exactly: SQLite's values with their storage class
  // first (every value as bytes, reals in 17 digits, since its driver cuts text at a NUL and
  // reals to 15 digits), PostgreSQL's as the server's own text, MariaDB's BITs as numbers (its
  // driver gives their bytes), any other driver's as they are.
  std::string select_list(const std::vector<OdbcColumn>& cols) const {
    std::string out;
    for (const auto& c : cols) {
      const std::string q = quoted(c.name);
      out += out.empty() ? "" : ", ";
      if (engine_ == Engine::sqlite) {
        out += "typeof(" + q + "), CAST(CASE typeof(" + q + ") WHEN 'real' THEN printf('%!.17g', " + q +
               ") ELSE " + q + " END AS BLOB)";
      } else if (engine_ == Engine::postgres) {
        out += q + "::text";
      } else if (c.engine_type == "bit") {
        out += q + " + 0";
      } else {
        out += q;
      }
    }
    return out;
  }

  // Column `i` of `cols` in the current row of a query made by select_list().
  Cell read_cell(Statement& s, const OdbcColumn& col, const std::vector<SQLSMALLINT>& types, std::size_t i) {
    Cell cell;
    if (engine_ == Engine::sqlite) {
      const auto at = static_cast<SQLUSMALLINT>(2 * i + 1);
      const std::string storage = s.value(at, false).value_or("null");
      const auto v = s.value(static_cast<SQLUSMALLINT>(at + 1), true);
      if (storage == "null" || !v) return cell;
      cell.null = false;
      cell.text = *v;
      cell.kind = storage == "integer" ? Kind::integer
                  : storage == "real"  ? Kind::real
                  : storage == "blob"  ? Kind::binary
                                       : Kind::text;
      if (cell.kind == Kind::real) cell.real = std::strtod(cell.text.c_str(), nullptr);
      return cell;
    }
    const auto at = static_cast<SQLUSMALLINT>(i + 1);
    cell.kind = col.kind;
    const bool typed = engine_ == Engine::other || engine_ == Engine::mariadb;
    if (typed && col.kind == Kind::real) {
      const auto d = s.number(at);
      cell.null = !d;
      cell.real = d.value_or(0);
      return cell;
    }
    const bool binary = typed && (col.kind == Kind::binary || is_binary(types.at(i)));
    const auto v = s.value(at, binary);
    if (!v) return cell;
    cell.null = false;
    cell.text = *v;
    if (engine_ == Engine::postgres) {
      if (col.kind == Kind::binary) cell.text = from_hex(*v);
      if (col.kind == Kind::real) cell.real = std::strtod(v->c_str(), nullptr);
      if (col.kind == Kind::boolean) cell.text = *v == "true" || *v == "t" ? "1" : "0";
    }
    if (cell.kind == Kind::integer && !integer_text(cell.text)) cell.kind = Kind::decimal;
    return cell;
  }

  // PostgreSQL's bytea as text (\x and two hex digits a byte) as its bytes.
  static std::string from_hex(const std::string& text) {
    std::string out;
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 2; i + 1 < text.size(); i += 2)
      out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
    return out;
  }

  static void write_cell(CsvWriter& out, const Cell& cell) {
    if (cell.null) return out.null_value();
    switch (cell.kind) {
      case Kind::integer:
      case Kind::decimal:
      case Kind::boolean:
        return out.decimal(cell.text);
      case Kind::real:
        if (std::isnan(cell.real)) return out.decimal("NaN");
        return out.real(cell.real);
      case Kind::binary:
        return out.blob(cell.text);
      default:
        return out.text(cell.text);
    }
  }

  static ojson json_of(const Cell& cell) {
    if (cell.null) return nullptr;
    switch (cell.kind) {
      case Kind::integer:
        return exact_integer(cell.text);
      case Kind::boolean:
        return cell.text == "1";
      case Kind::real:
        return std::isfinite(cell.real) ? ojson(cell.real) : ojson(std::to_string(cell.real));
      case Kind::binary:
        return base64_encode(cell.text);
      case Kind::timestamp: {
        std::string iso = cell.text;
        if (iso.size() > 10 && iso[10] == ' ') iso[10] = 'T';
        return iso;
      }
      default:
        return cell.text;
    }
  }

  std::vector<Column> column_info(const TableInfo& table) override {
    std::vector<Column> out;
    for (const auto& c : table_columns(table))
      out.push_back({c.name, c.declared, !c.generated.empty(), c.not_null, c.sql_type});
    return out;
  }

  // By the SQL type the driver describes: a date or a time stamp.
  bool date_type(const Column& c) const override {
    return c.type == SQL_TYPE_DATE || c.type == SQL_DATE || is_timestamp(static_cast<SQLSMALLINT>(c.type));
  }

  // " WHERE ..." with the bounds as bound parameters; a day runs to the next one's start.
  std::string where(const std::optional<DateFilter>& filter, std::vector<std::string>& params) override {
    if (!filter) return "";
    auto from = [&params](const std::string& day) {
      params.push_back(day);
      return std::string("?");
    };
    auto before = [&params](const std::string& day) {
      params.push_back(next_day(day));
      return std::string("?");
    };
    return " WHERE " + date_condition(*filter, quoted(filter->column), from, before, "<");
  }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
  Engine engine_ = Engine::other;
  std::string quote_, escape_, database_, source_name_, server_;
  // Each listed table's schema ("" where the driver has none) and name, by TableInfo::sql.
  std::map<std::string, std::pair<std::string, std::string>> parts_;
  std::set<std::pair<std::string, std::string>> parents_;  // PostgreSQL's inheritance parents
  std::map<std::string, std::vector<OdbcColumn>> columns_;
};

}  // namespace

std::unique_ptr<Source> open_odbc(const ConnectionConfig& config) {
  return std::make_unique<OdbcSource>(config);
}

}  // namespace kestro::service
