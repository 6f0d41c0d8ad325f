// MySQL and MariaDB through MariaDB Connector/C, one code path for both servers: rows
// streamed unbuffered for CSV, mariadb-dump (or mysqldump) for the schema, and native backups
// made of the tool's schema and the rows as INSERT statements read in one snapshot.
#include <fcntl.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "core/text.hpp"
#include "engines/mariadb/insert_writer.hpp"
#include "engines/registry.hpp"
#include "engines/server_source.hpp"
#include "engines/tools.hpp"
#include "kestro/client_library.hpp"

namespace kestro::service {
namespace {

// The functions of MariaDB Connector/C this engine calls, loaded with the first MySQL or
// MariaDB request.
// clang-format off
#define LIBMARIADB_FUNCTIONS(X) \
  X(mariadb_get_infov) \
  X(mysql_close) \
  X(mysql_errno) \
  X(mysql_error) \
  X(mysql_fetch_fields) \
  X(mysql_fetch_lengths) \
  X(mysql_fetch_row) \
  X(mysql_free_result) \
  X(mysql_init) \
  X(mysql_num_fields) \
  X(mysql_optionsv) \
  X(mysql_query) \
  X(mysql_real_connect) \
  X(mysql_real_query) \
  X(mysql_stmt_bind_param) \
  X(mysql_stmt_close) \
  X(mysql_stmt_error) \
  X(mysql_stmt_execute) \
  X(mysql_stmt_init) \
  X(mysql_stmt_prepare) \
  X(mysql_store_result) \
  X(mysql_use_result)
// clang-format on

struct Libmariadb {
  LIBMARIADB_FUNCTIONS(KESTRO_LIBRARY_POINTER)
};

ClientLibrary<Libmariadb> libmariadb_library("libmariadb.so.3", [](auto& library, auto& functions) {
  LIBMARIADB_FUNCTIONS(KESTRO_LIBRARY_RESOLVE)
});

// `kind` names the connection's server in the error: the first call of every connection gives it.
const Libmariadb& mariadb(const std::string& kind = "MySQL or MariaDB") {
  return libmariadb_library.get<SourceError>(kind);
}

struct ResultFree {
  void operator()(MYSQL_RES* r) const { mariadb().mysql_free_result(r); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultFree>;

// MariaDB delimits identifiers with backquotes.
std::string backquoted(const std::string& name) { return quote_identifier(name, '`'); }

bool is_integer_type(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_INT24 ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

bool is_binary(const MYSQL_FIELD& f) {
  if (f.type == MYSQL_TYPE_BIT || f.type == MYSQL_TYPE_GEOMETRY) return true;
  const bool stringish = f.type == MYSQL_TYPE_STRING || f.type == MYSQL_TYPE_VAR_STRING ||
                         f.type == MYSQL_TYPE_VARCHAR || f.type == MYSQL_TYPE_BLOB ||
                         f.type == MYSQL_TYPE_TINY_BLOB || f.type == MYSQL_TYPE_MEDIUM_BLOB ||
                         f.type == MYSQL_TYPE_LONG_BLOB;
  return stringish && f.charsetnr == 63;  // the "binary" character set
}

// FLOAT, whose text the server writes with six digits only: such columns are read as the
// DOUBLE that holds the same value exactly.
bool is_float_column(const std::string& declared) { return declared.rfind("float", 0) == 0; }

// A column in a select list that reads its value exactly.
std::string exact_select(const std::string& name, const std::string& declared) {
  const std::string quoted = backquoted(name);
  return is_float_column(declared) ? "CAST(" + quoted + " AS DOUBLE)" : quoted;
}

// The shortest decimal that reads back as the same double, as the server gives DOUBLE values.
std::string exact_real(const char* text) {
  const double d = std::strtod(text, nullptr);
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// What the restore's session needs so that every value goes back as it was read: the zone the
// time stamps were read in, no conversion of an explicit 0 into the next AUTO_INCREMENT value,
// the dates the source holds (February 31st, zero dates and zero parts) taken as they are,
// strictness so that a value that does not fit stops the restore instead of changing, and no
// checks that refuse rows in the order they come.
constexpr const char* kRestoreSession =
    "SET NAMES utf8mb4;\n"
    "SET time_zone = '+00:00';\n"
    "SET sql_mode = 'NO_AUTO_VALUE_ON_ZERO,ALLOW_INVALID_DATES,STRICT_ALL_TABLES';\n"
    "SET foreign_key_checks = 0, unique_checks = 0;\n";

// Splits "key=value;key={value; with semicolons}" into its pairs; keys lower case, with
// '_' read as '-'.
std::vector<std::pair<std::string, std::string>> parse_pairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  auto trim = [](std::string s) {
    const auto a = s.find_first_not_of(" \t\r\n");
    const auto b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  while (i < text.size()) {
    const auto eq = text.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = trim(text.substr(i, eq - i));
    std::string value;
    std::size_t j = eq + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t'))
      ++j;
    if (j < text.size() && text[j] == '{') {
      const auto close = text.find('}', j);
      if (close == std::string::npos) throw SourceError("The connection string has a '{' without its '}'");
      value = text.substr(j + 1, close - j - 1);
      j = close + 1;
      const auto semi = text.find(';', j);
      i = semi == std::string::npos ? text.size() : semi + 1;
    } else {
      const auto semi = text.find(';', j);
      value = trim(text.substr(j, semi == std::string::npos ? std::string::npos : semi - j));
      i = semi == std::string::npos ? text.size() : semi + 1;
    }
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(c)); });
    if (!key.empty()) out.push_back({key, value});
  }
  return out;
}

// A value in an option file: in double quotes, backslash and quote escaped.
std::string option_value(const std::string& v) {
  if (v.find_first_of("\r\n") != std::string::npos) {
    throw SourceError("A connection setting holds a line break, which the dump tool cannot take");
  }
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

class MariadbSource : public ServerSource {
 public:
  explicit MariadbSource(const ConnectionConfig& config) : kind_(config.database_type) {
    conn_ = mariadb(kind_).mysql_init(nullptr);
    if (!conn_) throw SourceError("Out of memory");
    unsigned int timeout = 10;
    mariadb().mysql_optionsv(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mariadb().mysql_optionsv(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned int no_local = 0;
    mariadb().mysql_optionsv(conn_, MYSQL_OPT_LOCAL_INFILE, &no_local);
    MYSQL* ok = nullptr;
    if (config.raw()) {
      const std::string text = config.connection_string.value_or("");
      if (text.find(';') == std::string::npos || text.find('=') == std::string::npos) {
        mariadb().mysql_close(conn_);
        throw SourceError(
            "The raw connection string must be key=value pairs separated by ';' "
            "(for instance host=db.example.com;port=3306;user=backup;password=...;database=shop)");
      }
      pairs_ = parse_pairs(text);
      // Connector/C reads its own form of the string when it is given as the host.
      ok = mariadb().mysql_real_connect(conn_, text.c_str(), nullptr, nullptr, nullptr, 0, nullptr, 0);
    } else {
      const std::string host = config.host.value_or("");
      const std::string port = config.port.value_or("");
      const std::string user = config.username.value_or("");
      const std::string password = config.password.value_or("");
      const std::string database = config.database.value_or("");
      unsigned int port_number = 0;
      if (!port.empty()) {
        char* end = nullptr;
        const long p = std::strtol(port.c_str(), &end, 10);
        if (!end || *end || p < 1 || p > 65535) {
          mariadb().mysql_close(conn_);
          throw SourceError("The port must be a number from 1 to 65535: " + port);
        }
        port_number = static_cast<unsigned int>(p);
      }
      pairs_ = {{"host", host}, {"user", user}, {"password", password}};
      if (!port.empty()) pairs_.push_back({"port", port});
      ok = mariadb().mysql_real_connect(conn_, host.empty() ? nullptr : host.c_str(), user.c_str(),
                                        password.c_str(), database.empty() ? nullptr : database.c_str(),
                                        port_number, nullptr, 0);
    }
    if (!ok) {
      const std::string message = mariadb().mysql_error(conn_);
      mariadb().mysql_close(conn_);
      conn_ = nullptr;
      throw SourceError("Cannot connect to " + kind_ + ": " + message);
    }
    const char* schema = nullptr;
    mariadb().mariadb_get_infov(conn_, MARIADB_CONNECTION_SCHEMA, &schema);
    database_ = schema ? schema : "";
    exec("SET SESSION TRANSACTION READ ONLY");
    exec("SET time_zone = '+00:00'");
  }
  ~MariadbSource() override { mariadb().mysql_close(conn_); }

  std::vector<TableInfo> tables_and_views() override {
    need_database();
    Result r = query(
        "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_TYPE IN ('BASE TABLE', 'VIEW', 'SYSTEM VERSIONED') ORDER BY TABLE_NAME");
    std::vector<TableInfo> out;
    while (MYSQL_ROW row = mariadb().mysql_fetch_row(r.get())) {
      out.push_back({row[0], std::strcmp(row[1], "VIEW") == 0 ? "view" : "table", backquoted(row[0])});
    }
    return out;
  }

  long long count(const TableInfo&, const std::string& sql, const std::vector<std::string>&) override {
    Result r = query(sql);
    MYSQL_ROW row = mariadb().mysql_fetch_row(r.get());
    return row && row[0] ? std::atoll(row[0]) : 0;
  }

  ojson page(const TableInfo& table, long long page, long long page_size) override {
    // FLOAT columns come again after the others as the double they hold (the server writes
    // them with six digits): the later value of a name is the one a row keeps.
    set_variable("kestro_table", table.name);
    std::string list = "*";
    std::set<std::string> floats;
    for (const auto& name : first_column(
             "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
             "TABLE_NAME = @kestro_table AND DATA_TYPE = 'float' AND EXTRA NOT LIKE '%INVISIBLE%'")) {
      list += ", CAST(" + backquoted(name) + " AS DOUBLE) AS " + backquoted(name);
      floats.insert(name);
    }
    Result r = query("SELECT " + list + " FROM " + table.sql + " LIMIT " + std::to_string(page_size) +
                     " OFFSET " + std::to_string((page - 1) * page_size));
    const unsigned n = mariadb().mysql_num_fields(r.get());
    MYSQL_FIELD* fields = mariadb().mysql_fetch_fields(r.get());
    ojson rows = ojson::array();
    while (MYSQL_ROW row = mariadb().mysql_fetch_row(r.get())) {
      unsigned long* lengths = mariadb().mysql_fetch_lengths(r.get());
      ojson o = ojson::object();
      for (unsigned c = 0; c < n; ++c) {
        ojson value = row[c] ? value_of(fields[c], row[c], lengths[c]) : ojson(nullptr);
        // A FLOAT shows as the shortest decimal that reads back as the same float.
        if (value.is_number_float() && fields[c].type == MYSQL_TYPE_DOUBLE && floats.count(fields[c].name)) {
          char buf[32];
          const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value.get<double>())).ptr;
          value = std::strtod(std::string(buf, end).c_str(), nullptr);
        }
        o[fields[c].name] = std::move(value);
      }
      rows.push_back(std::move(o));
    }
    return rows;
  }

  std::vector<std::string> databases() override {
    return first_column(
        "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME NOT IN "
        "('information_schema', 'performance_schema', 'mysql', 'sys') ORDER BY SCHEMA_NAME");
  }

  std::shared_ptr<void> snapshot() override {
    exec("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
    return std::shared_ptr<void>(nullptr, [this](void*) { mariadb().mysql_query(conn_, "ROLLBACK"); });
  }

  // The chosen views must have what they read chosen too: the stored definitions name each
  // table and view they read as `database`.`name`.
  std::optional<std::string> view_missing_source(const std::vector<TableInfo>& chosen) override {
    std::set<std::string> names;
    for (const auto& t : chosen)
      names.insert(t.name);
    std::vector<std::string> left_out;
    for (const auto& t : tables_and_views()) {
      if (!names.count(t.name)) left_out.push_back(t.name);
    }
    if (left_out.empty()) return std::nullopt;
    for (const auto& t : chosen) {
      if (t.type != "view") continue;
      set_variable("kestro_table", t.name);
      Result r = query(
          "SELECT VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = DATABASE() AND "
          "TABLE_NAME = @kestro_table");
      MYSQL_ROW row = mariadb().mysql_fetch_row(r.get());
      const std::string definition = row && row[0] ? row[0] : "";
      for (const auto& name : left_out) {
        if (definition.find(backquoted(database_) + "." + backquoted(name)) != std::string::npos) {
          return "The view \"" + t.name + "\" reads \"" + name + "\", which was not chosen: choose it too";
        }
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> outside_snapshot(const std::vector<TableInfo>& chosen) override {
    Result r = query(
        "SELECT t.TABLE_NAME, t.ENGINE FROM information_schema.TABLES t JOIN information_schema.ENGINES e "
        "ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_TYPE <> 'VIEW' AND "
        "COALESCE(e.TRANSACTIONS, 'NO') <> 'YES' ORDER BY t.TABLE_NAME");
    std::set<std::string> names;
    for (const auto& t : chosen)
      if (t.type != "view") names.insert(t.name);
    std::vector<std::string> out;
    while (MYSQL_ROW row = mariadb().mysql_fetch_row(r.get())) {
      if (names.count(row[0])) out.push_back(std::string(row[0]) + " (" + (row[1] ? row[1] : "") + ")");
    }
    return out;
  }

  // The tool's schema of the chosen tables and views, the sequences and the routines and
  // events; the triggers in the part after the rows, so that loading the rows fires none.
  SchemaSql schema_sql(const std::vector<TableInfo>& chosen) override {
    TempWorkFolder work;
    const auto none = [](const std::string&, const std::string&) {};
    const std::string tool = dump_tool();
    PrivateFile options(work.path / ".kestro-client.cnf", option_file_text(tool, none));
    const auto names = dump_names(chosen, false);
    const std::string head = "-- Schema written by kestro-api from the " + kind_ + " database " + database_ +
                             " with " + fs::path(tool).filename().string() + "\n";
    std::atomic<bool> never{false};
    std::string before =
        head + run_dump(tool, options, work.path / "before.sql", tables_part(), names, never);
    std::string after = run_dump(tool, options, work.path / "after.sql", triggers_part(), names, never);
    return {before, after.find("TRIGGER") == std::string::npos ? std::string() : head + after};
  }

  long long export_csv(const TableInfo& table, const std::optional<DateFilter>& filter, int fd,
                       const std::atomic<bool>& stop, const ProgressFn& progress, CsvFile& file) override {
    std::string list;
    std::vector<std::string> header;
    for (const auto& c : export_columns(table, file, header))
      list += (list.empty() ? "" : ", ") + exact_select(c.name, c.declared);
    std::vector<std::string> unused;
    CsvWriter out(fd);
    out.header(header);
    long long rows = 0;
    each_row(
        "SELECT " + list + " FROM " + table.sql + where(filter, unused), "exported", table.name,
        [&](Value kind, std::string_view v) {
          switch (kind) {
            case Value::Null:
              out.null_value();
              break;
            case Value::Number:
              out.decimal(v);
              break;
            case Value::Real:
              out.real(std::strtod(v.data(), nullptr));
              break;
            case Value::Binary:
              out.blob(v);
              break;
            case Value::Text:
              out.text(v);
              break;
          }
        },
        [&] {
          out.end_row();
          count_exported_row(rows, stop, progress);
        });
    return finish_export(out, rows, stop, file);
  }

  void check_native_tool() override { dump_tool(); }

  // The tool's schema (tables, views, sequences, routines, events), the rows as INSERT
  // statements read in one snapshot of this connection, then the triggers, so that loading
  // the rows fires none. Each part sets what its statements need, the rows the session of
  // kRestoreSession.
  fs::path dump(const NativeRequest& request, const std::atomic<bool>& stop, const StepFn& report,
                const LogFn& log) override {
    const std::string tool = dump_tool();
    // The login goes to the tool in an option file only this user can read.
    PrivateFile options(request.folder / ".kestro-client.cnf", option_file_text(tool, log));
    if (!request.filters.empty()) {
      log("WARN", "A native backup holds whole tables: the date filter does not apply to it");
    }
    const fs::path target = request.folder / (request.base + ".sql");
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw SourceError("Cannot create " + target.string() + ": " + std::strerror(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    const auto names = dump_names(request.chosen, request.whole_database);
    const std::string name = fs::path(tool).filename().string();
    write_all(fd, "-- " + kind_ + " database " + database_ + ": its schema by " + name +
                      ", its rows by kestro-api from one snapshot\n");
    if (request.mode != "data") {
      report(10, "Dumping the schema with " + name + "...");
      write_all(fd,
                run_dump(tool, options, request.folder / ".kestro-schema.sql", tables_part(), names, stop));
    }
    if (request.mode != "schema") write_rows(fd, request, stop, report);
    if (request.mode != "data") {
      write_all(
          fd, run_dump(tool, options, request.folder / ".kestro-triggers.sql", triggers_part(), names, stop));
    }
    if (::fsync(fd) != 0) throw SourceError("Cannot write " + target.string() + ": " + std::strerror(errno));
    return target;
  }

  std::string file_stem() const override { return database_; }
  std::string database_name() const override { return database_; }
  std::string identity() const override {
    const char* host = nullptr;
    unsigned int port = 0;
    mariadb().mariadb_get_infov(conn_, MARIADB_CONNECTION_HOST, &host);
    mariadb().mariadb_get_infov(conn_, MARIADB_CONNECTION_PORT, &port);
    return kind_ + ":" + (host ? host : "") + ":" + std::to_string(port) + "/" + database_;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    const unsigned err = mariadb().mysql_errno(conn_);
    // 2006 "gone away", 2013 "lost connection"
    if (err == 2006 || err == 2013) {
      throw SourceError("The " + kind_ + " server closed the connection: " + mariadb().mysql_error(conn_));
    }
    throw SourceError(kind_ + " could not " + what + ": " + mariadb().mysql_error(conn_));
  }

  void exec(const std::string& sql) {
    if (mariadb().mysql_real_query(conn_, sql.data(), sql.size()) != 0) fail("run a query");
    MYSQL_RES* r = mariadb().mysql_store_result(conn_);
    if (r) mariadb().mysql_free_result(r);
  }

  enum class Value { Null, Number, Real, Binary, Text };

  // Runs `sql` unbuffered (rows come as the server sends them, never all held at once) and
  // gives each value to `cell` by its kind, then calls `row_done` after each row. `what` and
  // `table` name the step in an error ("exported", "dumped").
  template <class CellFn, class RowFn>
  void each_row(const std::string& sql, const std::string& what, const std::string& table, CellFn&& cell,
                RowFn&& row_done) {
    if (mariadb().mysql_real_query(conn_, sql.data(), sql.size()) != 0) fail("read " + table);
    Result r(mariadb().mysql_use_result(conn_));
    if (!r) fail("read " + table);
    const unsigned n = mariadb().mysql_num_fields(r.get());
    MYSQL_FIELD* fields = mariadb().mysql_fetch_fields(r.get());
    while (MYSQL_ROW row = mariadb().mysql_fetch_row(r.get())) {
      unsigned long* lengths = mariadb().mysql_fetch_lengths(r.get());
      for (unsigned c = 0; c < n; ++c) {
        const MYSQL_FIELD& f = fields[c];
        const std::string_view v = row[c] ? std::string_view(row[c], lengths[c]) : std::string_view();
        cell(!row[c]                                                     ? Value::Null
             : f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE ? Value::Real
             : is_integer_type(f.type) || f.type == MYSQL_TYPE_NEWDECIMAL || f.type == MYSQL_TYPE_DECIMAL
                 ? Value::Number
             : is_binary(f) ? Value::Binary
                            : Value::Text,
             v);
      }
      row_done();
    }
    if (mariadb().mysql_errno(conn_) != 0) {
      throw SourceError("The " + kind_ + " server stopped answering while " + table + " was " + what + ": " +
                        mariadb().mysql_error(conn_));
    }
  }

  // The first column of every row `sql` gives.
  std::vector<std::string> first_column(const std::string& sql) {
    Result r = query(sql);
    std::vector<std::string> out;
    while (MYSQL_ROW row = mariadb().mysql_fetch_row(r.get()))
      out.push_back(row[0] ? row[0] : "");
    return out;
  }

  Result query(const std::string& sql) {
    if (mariadb().mysql_real_query(conn_, sql.data(), sql.size()) != 0) fail("read the database");
    Result r(mariadb().mysql_store_result(conn_));
    if (!r) fail("read the database");
    return r;
  }

  // Sets a user variable of this session to `value` through a prepared statement, so that
  // the value is bound and never part of a query's text.
  void set_variable(const std::string& name, const std::string& value) {
    MYSQL_STMT* stmt = mariadb().mysql_stmt_init(conn_);
    const std::string sql = "SET @" + name + " = ?";
    MYSQL_BIND bind{};
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = const_cast<char*>(value.data());
    bind.buffer_length = value.size();
    unsigned long length = value.size();
    bind.length = &length;
    const bool ok = stmt && mariadb().mysql_stmt_prepare(stmt, sql.data(), sql.size()) == 0 &&
                    mariadb().mysql_stmt_bind_param(stmt, &bind) == 0 &&
                    mariadb().mysql_stmt_execute(stmt) == 0;
    const std::string error = stmt ? mariadb().mysql_stmt_error(stmt) : "out of memory";
    if (stmt) mariadb().mysql_stmt_close(stmt);
    if (!ok) throw SourceError(kind_ + " could not take a value: " + error);
  }

  std::vector<Column> column_info(const TableInfo& table) override {
    set_variable("kestro_table", table.name);
    Result r = query(
        "SELECT COLUMN_NAME, COLUMN_TYPE, EXTRA FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = @kestro_table ORDER BY ORDINAL_POSITION");
    std::vector<Column> out;
    while (MYSQL_ROW row = mariadb().mysql_fetch_row(r.get())) {
      const std::string extra = row[2] ? row[2] : "";
      const bool generated = extra.find("VIRTUAL") != std::string::npos ||
                             extra.find("STORED") != std::string::npos ||
                             extra.find("PERSISTENT") != std::string::npos;
      out.push_back({row[0], row[1] ? row[1] : "", generated});
    }
    return out;
  }

  // DATE, DATETIME and TIMESTAMP (COLUMN_TYPE is in lower case, with any precision after it).
  bool date_type(const Column& c) const override {
    return c.declared.starts_with("date") || c.declared.starts_with("timestamp");
  }

  // The bounds go into user variables of the session, bound: `params` stays empty.
  std::string where(const std::optional<DateFilter>& filter, std::vector<std::string>&) override {
    if (!filter) return "";
    auto variable = [this](const char* name) {
      return [this, name](const std::string& value) {
        set_variable(name, value);
        return "DATE(@" + std::string(name) + ")";
      };
    };
    return " WHERE " + date_condition(*filter, "DATE(" + backquoted(filter->column) + ")",
                                      variable("kestro_from"), variable("kestro_to"));
  }

  static ojson value_of(const MYSQL_FIELD& f, const char* v, unsigned long len) {
    const std::string text(v, len);
    if (is_integer_type(f.type)) return exact_integer(text);
    if (f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE) {
      const double d = std::strtod(v, nullptr);
      return std::isfinite(d) ? ojson(d) : ojson(text);
    }
    if (is_binary(f)) return base64_encode(text);
    if ((f.type == MYSQL_TYPE_DATETIME || f.type == MYSQL_TYPE_TIMESTAMP) && text.size() > 10 &&
        text[10] == ' ') {
      std::string iso = text;
      iso[10] = 'T';
      return iso;
    }
    return text;  // decimals stay exact as text; dates, times and texts as the server writes them
  }

  void need_database() {
    if (database_.empty()) {
      throw SourceError("No database was named: give the database to back up (" +
                        std::to_string(databases().size()) + " are on the server)");
    }
  }

  // A private folder of its own for the tool's files while the schema of a CSV backup is made.
  struct TempWorkFolder {
    fs::path path;
    TempWorkFolder() {
      std::string pattern = (fs::temp_directory_path() / "kestro-schema-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) throw SourceError("Cannot make a temporary folder for the schema");
      path = pattern;
    }
    ~TempWorkFolder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };

  // The option file that gives the tool the connection's login and settings.
  std::string option_file_text(const std::string& tool, const LogFn& log) const {
    static const char* kClientKeys[] = {"host",
                                        "port",
                                        "user",
                                        "password",
                                        "socket",
                                        "protocol",
                                        "default-character-set",
                                        "connect-timeout",
                                        "ssl",
                                        "ssl-ca",
                                        "ssl-capath",
                                        "ssl-cert",
                                        "ssl-cipher",
                                        "ssl-key",
                                        "ssl-crl",
                                        "ssl-verify-server-cert",
                                        "tls-version",
                                        "default-auth",
                                        "plugin-dir"};
    std::string options = "[client]\n";
    for (const auto& [key, value] : pairs_) {
      std::string k = key == "server"                     ? "host"
                      : key == "uid" || key == "username" ? "user"
                      : key == "pwd"                      ? "password"
                                                          : key;
      if (k == "database" || k == "db" || k == "schema") continue;
      if (std::find_if(std::begin(kClientKeys), std::end(kClientKeys),
                       [&](const char* c) { return k == c; }) == std::end(kClientKeys)) {
        log("WARN",
            "The connection setting " + key + " is not passed on to " + fs::path(tool).filename().string());
        continue;
      }
      if (value.empty() && k != "password") continue;
      options += k + "=" + option_value(value) + "\n";
    }
    return options;
  }

  // The names the tool dumps: none for the whole database, else the chosen tables and views
  // and every sequence, which the tables' defaults may take their values from.
  std::vector<std::string> dump_names(const std::vector<TableInfo>& chosen, bool whole) {
    if (whole) return {};
    std::vector<std::string> names;
    for (const auto& t : chosen)
      names.push_back(t.name);
    for (const auto& s : sequences())
      names.push_back(s);
    return names;
  }

  std::vector<std::string> sequences() {
    return first_column(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_TYPE = 'SEQUENCE' ORDER BY TABLE_NAME");
  }

  static std::vector<std::string> tables_part() {
    return {"--no-data", "--skip-triggers", "--routines", "--events"};
  }
  static std::vector<std::string> triggers_part() {
    return {"--no-data", "--no-create-info", "--triggers", "--skip-routines", "--skip-events"};
  }

  // Runs the tool for one part of the schema and returns what it wrote, its references to this
  // database's own sequences made relative, so that a restore into another database takes its
  // values from its own sequences.
  std::string run_dump(const std::string& tool, const PrivateFile& options, const fs::path& out,
                       const std::vector<std::string>& part, const std::vector<std::string>& names,
                       const std::atomic<bool>& stop) {
    // The character set the service reads with (or the connection's own), named on the command
    // line so that no option file of the user's changes it.
    std::string charset = "utf8mb4";
    for (const auto& [key, value] : pairs_) {
      if (key == "default-character-set" && !value.empty()) charset = value;
    }
    std::vector<std::string> argv = {tool,
                                     "--defaults-extra-file=" + options.path().string(),
                                     "--default-character-set=" + charset,
                                     "--single-transaction",
                                     "--no-tablespaces",
                                     "--skip-dump-date",
                                     "--result-file=" + out.string()};
    argv.insert(argv.end(), part.begin(), part.end());
    // "--" ends the options: the names that follow are the database and its tables.
    argv.push_back("--");
    argv.push_back(database_);
    argv.insert(argv.end(), names.begin(), names.end());
    struct Remove {
      fs::path p;
      ~Remove() {
        std::error_code ec;
        fs::remove(p, ec);
      }
    } remove{out};
    run_tool(argv, {}, -1, stop);
    std::string text = read_file(out).value_or("");
    for (const char* function : {"nextval(", "lastval(", "setval("}) {
      const std::string qualified = std::string(function) + backquoted(database_) + ".";
      for (std::size_t at = text.find(qualified); at != std::string::npos; at = text.find(qualified, at))
        text.replace(at, qualified.size(), function);
    }
    return text;
  }

  // The rows of the chosen tables as INSERT statements, from one snapshot, each table's
  // AUTO_INCREMENT counter and each sequence's next value after them.
  void write_rows(int fd, const NativeRequest& request, const std::atomic<bool>& stop, const StepFn& report) {
    const auto held = snapshot();
    write_all(fd, std::string("\n-- The rows, in the session they need\n") + kRestoreSession);
    std::vector<const TableInfo*> tables;
    for (const auto& t : request.chosen)
      if (t.type != "view") tables.push_back(&t);
    const int from = 15, to = request.done_at - 5;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const TableInfo& t = *tables[i];
      report(from + static_cast<int>((to - from) * i / std::max<std::size_t>(1, tables.size())),
             "Dumping the rows of \"" + t.name + "\" (" + std::to_string(i + 1) + "/" +
                 std::to_string(tables.size()) + ")...");
      std::string list, names;
      for (const auto& c : column_info(t)) {
        if (c.generated) continue;
        list += (list.empty() ? "" : ", ") + exact_select(c.name, c.declared);
        names += (names.empty() ? "" : ", ") + backquoted(c.name);
      }
      if (list.empty()) continue;
      InsertWriter out(fd, "INSERT INTO " + t.sql + " (" + names + ") VALUES");
      long long rows = 0;
      each_row(
          "SELECT " + list + " FROM " + t.sql, "dumped", t.name,
          [&](Value kind, std::string_view v) {
            switch (kind) {
              case Value::Null:
                out.null_value();
                break;
              case Value::Number:
                out.number(v);
                break;
              case Value::Real:
                out.number(exact_real(v.data()));
                break;
              case Value::Binary:
                out.binary(v);
                break;
              case Value::Text:
                out.text(v);
                break;
            }
          },
          [&] {
            out.end_row();
            count_exported_row(rows, stop, [](long long) {});
          });
      out.finish();
      set_variable("kestro_table", t.name);
      Result counter = query(
          "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
          "TABLE_NAME = @kestro_table");
      MYSQL_ROW c = mariadb().mysql_fetch_row(counter.get());
      if (c && c[0]) write_all(fd, "ALTER TABLE " + t.sql + " AUTO_INCREMENT = " + c[0] + ";\n");
    }
    for (const auto& name : sequences()) {
      Result next = query("SELECT next_not_cached_value FROM " + backquoted(name));
      MYSQL_ROW row = mariadb().mysql_fetch_row(next.get());
      if (row && row[0]) write_all(fd, "DO SETVAL(" + backquoted(name) + ", " + row[0] + ", 0);\n");
    }
  }

  std::string dump_tool() {
    std::string tool = find_tool("mariadb-dump");
    if (tool.empty()) tool = find_tool("mysqldump");
    if (tool.empty()) {
      throw SourceError("A native " + kind_ +
                        " backup needs mariadb-dump or mysqldump, which is not installed on this computer");
    }
    return tool;
  }

  std::string kind_;
  MYSQL* conn_ = nullptr;
  std::string database_;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace

std::unique_ptr<Source> open_mariadb(const ConnectionConfig& config) {
  return std::make_unique<MariadbSource>(config);
}

}  // namespace kestro::service
