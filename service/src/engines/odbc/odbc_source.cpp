// Any database with an ODBC driver, through unixODBC and the operator's ODBC connection
// string. ODBC gives no DDL and no dump tool: the schema is written from the driver's
// column descriptions, and a native backup is refused.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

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
  X(SQLSetConnectAttr) \
  X(SQLSetEnvAttr) \
  X(SQLSetStmtAttr) \
  X(SQLTables)
// clang-format on

struct Libodbc {
  LIBODBC_FUNCTIONS(KESTRO_LIBRARY_POINTER)
};

ClientLibrary<Libodbc> libodbc_library("libodbc.so.2", [](auto& library, auto& functions) {
  LIBODBC_FUNCTIONS(KESTRO_LIBRARY_RESOLVE)
});

const Libodbc& odbc() { return libodbc_library.get<SourceError>("ODBC"); }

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

// A column of a result as the driver describes it.
struct Field {
  std::string name;
  SQLSMALLINT type = 0;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
  std::string type_name;
};

bool is_integer(SQLSMALLINT t) {
  return t == SQL_INTEGER || t == SQL_SMALLINT || t == SQL_TINYINT || t == SQL_BIGINT || t == SQL_BIT;
}
bool is_decimal(SQLSMALLINT t) { return t == SQL_DECIMAL || t == SQL_NUMERIC; }
bool is_real(SQLSMALLINT t) { return t == SQL_REAL || t == SQL_FLOAT || t == SQL_DOUBLE; }
bool is_binary(SQLSMALLINT t) { return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY; }
bool is_timestamp(SQLSMALLINT t) { return t == SQL_TYPE_TIMESTAMP || t == SQL_TIMESTAMP; }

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
  // Binds each date (YYYY-MM-DD) as a parameter, then runs `sql`.
  void run(const std::string& sql, const std::vector<std::string>& params, const std::string& what) {
    params_ = params;
    lengths_.assign(params_.size(), 0);
    for (std::size_t i = 0; i < params_.size(); ++i) {
      lengths_[i] = static_cast<SQLLEN>(params_[i].size());
      check(odbc().SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                    SQL_TYPE_DATE, 10, 0, params_[i].data(),
                                    static_cast<SQLLEN>(params_[i].size()), &lengths_[i]),
            what);
    }
    check(odbc().SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS),
          what);
  }
  std::vector<Field> describe() {
    SQLSMALLINT n = 0;
    check(odbc().SQLNumResultCols(stmt_, &n), "describe the columns");
    std::vector<Field> out;
    for (SQLUSMALLINT i = 1; i <= n; ++i) {
      Field c;
      SQLCHAR name[512];
      SQLSMALLINT len = 0;
      check(
          odbc().SQLDescribeCol(stmt_, i, name, sizeof name, &len, &c.type, &c.size, &c.digits, &c.nullable),
          "describe the columns");
      c.name = reinterpret_cast<char*>(name);
      SQLCHAR type_name[256] = {0};
      SQLSMALLINT tlen = 0;
      odbc().SQLColAttribute(stmt_, i, SQL_DESC_TYPE_NAME, type_name, sizeof type_name, &tlen, nullptr);
      c.type_name = reinterpret_cast<char*>(type_name);
      out.push_back(std::move(c));
    }
    return out;
  }
  bool fetch() {
    const SQLRETURN rc = odbc().SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) return false;
    check(rc, "read a row");
    return true;
  }
  // The value of column `c` (from 1); nullopt for NULL. `binary`: raw bytes.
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
    const SQLRETURN rc =
        odbc().SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())),
                                SQL_NTS, out, sizeof out, &out_len, SQL_DRIVER_NOPROMPT);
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
    database_ = info(SQL_DATABASE_NAME);
    source_name_ = info(SQL_DATA_SOURCE_NAME);
    server_ = info(SQL_SERVER_NAME);
  }
  ~OdbcSource() override {
    if (connected_) odbc().SQLDisconnect(dbc_);
    odbc().SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    odbc().SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  std::vector<TableInfo> tables_and_views() override {
    Statement s(dbc_);
    s.check(odbc().SQLTables(s.get(), nullptr, 0, nullptr, 0, nullptr, 0,
                             reinterpret_cast<SQLCHAR*>(const_cast<char*>("TABLE,VIEW")), SQL_NTS),
            "list the tables");
    std::vector<TableInfo> out;
    while (s.fetch()) {
      const std::string schema = s.value(2, false).value_or("");
      const std::string name = s.value(3, false).value_or("");
      const std::string type = s.value(4, false).value_or("");
      if (schema == "information_schema" || schema == "pg_catalog" || schema == "sys" ||
          schema == "INFORMATION_SCHEMA" || name.empty()) {
        continue;
      }
      out.push_back({schema.empty() ? name : schema + "." + name, type == "VIEW" ? "view" : "table",
                     schema.empty() ? quoted(name) : quoted(schema) + "." + quoted(name)});
    }
    std::sort(out.begin(), out.end(), [](const TableInfo& a, const TableInfo& b) { return a.name < b.name; });
    return out;
  }

  long long count(const TableInfo& table, const std::string& sql,
                  const std::vector<std::string>& params) override {
    Statement s(dbc_);
    s.run(sql, params, "count the rows of " + table.name);
    if (!s.fetch()) return 0;
    return std::atoll(s.value(1, false).value_or("0").c_str());
  }

  ojson page(const TableInfo& table, long long page, long long page_size) override {
    Statement s(dbc_);
    // ODBC has no common OFFSET: the rows before the page are read and skipped.
    odbc().SQLSetStmtAttr(s.get(), SQL_ATTR_MAX_ROWS,
                          reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(page * page_size)), 0);
    s.run("SELECT * FROM " + table.sql, {}, "read " + table.name);
    const auto cols = s.describe();
    ojson rows = ojson::array();
    for (long long skip = (page - 1) * page_size; skip > 0; --skip) {
      if (!s.fetch()) return rows;
    }
    while (static_cast<long long>(rows.size()) < page_size && s.fetch()) {
      ojson row = ojson::object();
      for (SQLUSMALLINT c = 1; c <= cols.size(); ++c) {
        const Field& col = cols[c - 1];
        if (is_real(col.type)) {
          const auto d = s.number(c);
          row[col.name] = !d ? ojson(nullptr) : std::isfinite(*d) ? ojson(*d) : ojson(std::to_string(*d));
          continue;
        }
        const auto v = s.value(c, is_binary(col.type));
        if (!v) {
          row[col.name] = nullptr;
        } else if (is_binary(col.type)) {
          row[col.name] = base64_encode(*v);
        } else if (is_integer(col.type)) {
          row[col.name] = exact_integer(*v);
        } else if (is_timestamp(col.type) && v->size() > 10 && (*v)[10] == ' ') {
          std::string iso = *v;
          iso[10] = 'T';
          row[col.name] = iso;
        } else {
          row[col.name] = *v;
        }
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
    std::string out =
        "-- Schema written by kestro-api from the driver's column descriptions (ODBC gives no DDL)\n";
    std::string views;
    for (const auto& t : chosen) {
      if (t.type == "view") {
        views += "-- view " + t.name + ": its definition is not available through ODBC\n";
        continue;
      }
      out += "CREATE TABLE " + t.sql + " (";
      bool first = true;
      for (const auto& c : describe(t)) {
        out += std::string(first ? "\n  " : ",\n  ") + quoted(c.name) + " " + declared(c);
        if (c.nullable == SQL_NO_NULLS) out += " NOT NULL";
        first = false;
      }
      out += "\n);\n";
    }
    return {out + views, {}};
  }

  long long export_csv(const TableInfo& table, const std::optional<DateFilter>& filter, int fd,
                       const std::atomic<bool>& stop, const ProgressFn& progress, CsvFile& file) override {
    file.table = table.name;
    file.type = table.type;
    Statement s(dbc_);
    std::vector<std::string> params;
    s.run("SELECT * FROM " + table.sql + where(filter, params), params, "export " + table.name);
    const auto cols = s.describe();
    std::vector<std::string> header;
    for (const auto& c : cols) {
      header.push_back(c.name);
      file.columns.push_back({c.name, declared(c)});
    }
    CsvWriter out(fd);
    out.header(header);
    long long rows = 0;
    while (s.fetch()) {
      for (SQLUSMALLINT c = 1; c <= cols.size(); ++c) {
        const Field& col = cols[c - 1];
        if (is_real(col.type)) {
          const auto d = s.number(c);
          if (d) {
            out.real(*d);
          } else {
            out.null_value();
          }
          continue;
        }
        const auto v = s.value(c, is_binary(col.type));
        if (!v) {
          out.null_value();
        } else if (is_binary(col.type)) {
          out.blob(*v);
        } else if (is_integer(col.type) || is_decimal(col.type)) {
          out.decimal(*v);
        } else {
          out.text(*v);
        }
      }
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

  // Delimited by the driver's own quote character; a driver that quotes nothing leaves names bare.
  std::string quoted(const std::string& name) const {
    return quote_.size() == 1 ? quote_identifier(name, quote_[0]) : quote_ + name + quote_;
  }

  static std::string declared(const Field& c) {
    std::string t = c.type_name.empty() ? "TEXT" : c.type_name;
    if ((c.type == SQL_CHAR || c.type == SQL_VARCHAR || c.type == SQL_WCHAR || c.type == SQL_WVARCHAR) &&
        c.size > 0 && c.size < 65536 && t.find('(') == std::string::npos) {
      t += "(" + std::to_string(c.size) + ")";
    } else if (is_decimal(c.type) && c.size > 0 && t.find('(') == std::string::npos) {
      t += "(" + std::to_string(c.size) + "," + std::to_string(c.digits) + ")";
    }
    return t;
  }

  std::vector<Column> column_info(const TableInfo& table) override {
    std::vector<Column> out;
    for (const auto& c : describe(table))
      out.push_back({c.name, declared(c), false, c.nullable == SQL_NO_NULLS, c.type});
    return out;
  }

  std::vector<Field> describe(const TableInfo& table) {
    Statement s(dbc_);
    s.run("SELECT * FROM " + table.sql + " WHERE 1 = 0", {}, "read the columns of " + table.name);
    return s.describe();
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
  std::string quote_, database_, source_name_, server_;
};

}  // namespace

std::unique_ptr<Source> open_odbc(const ConnectionConfig& config) {
  return std::make_unique<OdbcSource>(config);
}

}  // namespace kestro::service
