// PostgreSQL through libpq: COPY ... TO STDOUT for CSV, the catalogue's own DDL functions
// for the schema, pg_dump for native backups.
#include <libpq-fe.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "core/text.hpp"
#include "engines/registry.hpp"
#include "engines/server_source.hpp"
#include "engines/tools.hpp"
#include "kestro/client_library.hpp"

namespace kestro::service {
namespace {

// The functions of libpq this engine calls, loaded with the first PostgreSQL request.
// clang-format off
#define LIBPQ_FUNCTIONS(X) \
  X(PQclear) \
  X(PQconnectdbParams) \
  X(PQconninfo) \
  X(PQconninfoFree) \
  X(PQdb) \
  X(PQerrorMessage) \
  X(PQescapeIdentifier) \
  X(PQexec) \
  X(PQexecParams) \
  X(PQfinish) \
  X(PQfname) \
  X(PQfreemem) \
  X(PQftype) \
  X(PQgetCopyData) \
  X(PQgetResult) \
  X(PQgetisnull) \
  X(PQgetlength) \
  X(PQgetvalue) \
  X(PQhost) \
  X(PQnfields) \
  X(PQntuples) \
  X(PQport) \
  X(PQresultStatus) \
  X(PQstatus)
// clang-format on

struct Libpq {
  LIBPQ_FUNCTIONS(KESTRO_LIBRARY_POINTER)
};

ClientLibrary<Libpq> libpq_library("libpq.so.5", [](auto& library, auto& functions) {
  LIBPQ_FUNCTIONS(KESTRO_LIBRARY_RESOLVE)
});

const Libpq& pq() { return libpq_library.get<SourceError>("PostgreSQL"); }

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kNumeric = 1700, kTimestamp = 1114, kTimestampTz = 1184;

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { pq().PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string hex_to_bytes(const char* v) {
  // bytea's text form: "\x" and two hex digits a byte.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  if (v[0] != '\\' || v[1] != 'x') return out;
  for (const char* p = v + 2; p[0] && p[1]; p += 2) {
    out.push_back(static_cast<char>(nibble(p[0]) << 4 | nibble(p[1])));
  }
  return out;
}

ojson value_of(const char* v, int len, Oid type) {
  switch (type) {
    case kBool:
      return v[0] == 't';
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return exact_integer(std::string(v, static_cast<std::size_t>(len)));
    case kFloat4:
    case kFloat8: {
      char* end = nullptr;
      const double d = std::strtod(v, &end);
      if (end && *end == '\0' && std::isfinite(d)) return d;
      return std::string(v, static_cast<std::size_t>(len));  // NaN, Infinity
    }
    case kBytea:
      return base64_encode(hex_to_bytes(v));
    case kTimestamp:
    case kTimestampTz: {
      std::string s(v, static_cast<std::size_t>(len));
      if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
      return s;
    }
    default:
      // numeric and money stay text to stay exact; dates, times, json and the rest as written.
      return std::string(v, static_cast<std::size_t>(len));
  }
}

class PostgresSource : public ServerSource {
 public:
  explicit PostgresSource(const ConnectionConfig& config) {
    const bool raw = config.raw();
    std::vector<const char*> keys, values;
    std::vector<std::string> held;
    held.reserve(8);
    auto add = [&](const char* key, const std::string& value) {
      if (value.empty()) return;
      held.push_back(value);
      keys.push_back(key);
      values.push_back(held.back().c_str());
    };
    add("connect_timeout", "10");
    add("fallback_application_name", "kestro-api");
    if (raw) {
      const std::string text = config.connection_string.value_or("");
      if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw SourceError("The raw connection string is empty");
      }
      add("dbname", text);
    } else {
      add("host", config.host.value_or(""));
      add("port", config.port.value_or(""));
      add("dbname", config.database.value_or(""));
      add("user", config.username.value_or(""));
      add("password", config.password.value_or(""));
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = pq().PQconnectdbParams(keys.data(), values.data(), raw ? 1 : 0);
    if (!conn_ || pq().PQstatus(conn_) != CONNECTION_OK) {
      const std::string message = conn_ ? trimmed(pq().PQerrorMessage(conn_)) : "out of memory";
      pq().PQfinish(conn_);
      conn_ = nullptr;
      throw SourceError("Cannot connect to PostgreSQL: " + message);
    }
    // Read only, and every value written the same way whatever the server's settings.
    exec("SET default_transaction_read_only = on");
    exec("SET DateStyle = 'ISO, YMD'");
    exec("SET TimeZone = 'UTC'");
    exec("SET IntervalStyle = 'iso_8601'");
    exec("SET extra_float_digits = 1");
    exec("SET client_encoding = 'UTF8'");
  }
  ~PostgresSource() override { pq().PQfinish(conn_); }

  std::vector<TableInfo> tables_and_views() override {
    Result r = query(
        "SELECT n.nspname || '.' || c.relname, "
        "CASE WHEN c.relkind IN ('v', 'm') THEN 'view' ELSE 'table' END, "
        "quote_ident(n.nspname) || '.' || quote_ident(c.relname) "
        "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND NOT c.relispartition "
        "AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
        "AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT LIKE 'pg\\_temp\\_%' "
        "ORDER BY n.nspname, c.relname",
        {});
    std::vector<TableInfo> out;
    for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
      out.push_back(
          {pq().PQgetvalue(r.get(), i, 0), pq().PQgetvalue(r.get(), i, 1), pq().PQgetvalue(r.get(), i, 2)});
    }
    return out;
  }

  long long count(const TableInfo&, const std::string& sql, const std::vector<std::string>& params) override {
    Result r = query(sql, params);
    return std::atoll(pq().PQgetvalue(r.get(), 0, 0));
  }

  ojson page(const TableInfo& table, long long page, long long page_size) override {
    Result r = query("SELECT * FROM " + table.sql + " LIMIT $1 OFFSET $2",
                     {std::to_string(page_size), std::to_string((page - 1) * page_size)});
    ojson rows = ojson::array();
    const int n = pq().PQnfields(r.get());
    for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
      ojson row = ojson::object();
      for (int c = 0; c < n; ++c) {
        row[pq().PQfname(r.get(), c)] =
            pq().PQgetisnull(r.get(), i, c)
                ? ojson(nullptr)
                : value_of(pq().PQgetvalue(r.get(), i, c), pq().PQgetlength(r.get(), i, c),
                           pq().PQftype(r.get(), c));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::vector<std::string> databases() override {
    Result r =
        query("SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY 1", {});
    std::vector<std::string> out;
    for (int i = 0; i < pq().PQntuples(r.get()); ++i)
      out.push_back(pq().PQgetvalue(r.get(), i, 0));
    return out;
  }

  std::shared_ptr<void> snapshot() override {
    exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    // The transaction ends with the connection, or at the next snapshot.
    return std::shared_ptr<void>(nullptr, [this](void*) { pq().PQclear(pq().PQexec(conn_, "ROLLBACK")); });
  }

  SchemaSql schema_sql(const std::vector<TableInfo>& chosen) override;

  long long export_csv(const TableInfo& table, const std::optional<DateFilter>& filter, int fd,
                       const std::atomic<bool>& stop, const ProgressFn& progress, CsvFile& file) override {
    // COPY writes each cell in the common format once the select list has shaped it:
    // texts (and every type read as text) force-quoted, numbers bare, binary as base64.
    std::string list, quoted;
    std::vector<std::string> header;
    for (const auto& c : export_columns(table, file, header)) {
      const std::string q = identifier(c.name);
      list += list.empty() ? "" : ", ";
      switch (c.type) {
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
        case kNumeric:
          list += q;
          break;
        case kBool:
          list += q + "::int AS " + q;
          break;
        case kFloat4:
        case kFloat8:
          list += "CASE WHEN " + q + " = 'Infinity' THEN 'Inf' WHEN " + q + " = '-Infinity' THEN '-Inf' " +
                  "WHEN " + q + "::text ~ '[.eN]' THEN " + q + "::text ELSE " + q + "::text || '.0' END AS " +
                  q;
          break;
        case kBytea:
          list += "'base64:' || translate(encode(" + q + ", 'base64'), E'\\n', '') AS " + q;
          break;
        default:
          list += q;
          quoted += (quoted.empty() ? "" : ", ") + q;
      }
    }
    // COPY takes no parameters: the bounds go in as settings of this transaction, bound.
    std::vector<std::string> params;
    const std::string cond = where(filter, params, true);
    for (std::size_t i = 0; i < params.size(); ++i) {
      query("SELECT set_config($1, $2, true)", {"kestro.bound" + std::to_string(i + 1), params[i]});
    }
    Result start(pq().PQexec(
        conn_, ("COPY (SELECT " + list + " FROM " + table.sql + cond + ") TO STDOUT WITH (FORMAT csv" +
                (quoted.empty() ? "" : ", FORCE_QUOTE (" + quoted + ")") + ")")
                   .c_str()));
    if (pq().PQresultStatus(start.get()) != PGRES_COPY_OUT) {
      throw SourceError("PostgreSQL could not export " + table.name + ": " +
                        trimmed(pq().PQerrorMessage(conn_)));
    }
    CsvWriter out(fd);
    out.header(header);
    long long rows = 0;
    for (;;) {
      char* line = nullptr;
      const int n = pq().PQgetCopyData(conn_, &line, 0);
      if (n == -1) break;
      if (n < 0) {
        throw SourceError("The PostgreSQL server stopped answering while " + table.name +
                          " was exported: " + trimmed(pq().PQerrorMessage(conn_)));
      }
      // Each piece is one row ending in a line feed; the common format ends rows in CRLF.
      out.row(std::string_view(line, static_cast<std::size_t>(n > 0 ? n - 1 : 0)));
      pq().PQfreemem(line);
      count_exported_row(rows, stop, progress);
    }
    Result end(pq().PQgetResult(conn_));
    if (pq().PQresultStatus(end.get()) != PGRES_COMMAND_OK) {
      throw SourceError("The export of " + table.name +
                        " from PostgreSQL failed: " + trimmed(pq().PQerrorMessage(conn_)));
    }
    while (PGresult* extra = pq().PQgetResult(conn_))
      pq().PQclear(extra);
    return finish_export(out, rows, stop, file);
  }

  void check_native_tool() override { pg_dump_path(); }

  fs::path dump(const NativeRequest& request, const std::atomic<bool>& stop, const StepFn& report,
                const LogFn& log) override {
    const std::string tool = pg_dump_path();
    // The connection's own settings, password included, go to pg_dump in a service file
    // that only this user can read, never on its command line.
    std::string service = "[kestro]\n";
    PQconninfoOption* options = pq().PQconninfo(conn_);
    for (PQconninfoOption* o = options; o && o->keyword; ++o) {
      if (!o->val || !*o->val) continue;
      const std::string key = o->keyword;
      const std::string value = o->val;
      if (key == "fallback_application_name" || key == "service") continue;
      if (value.find_first_of("\r\n") != std::string::npos) {
        pq().PQconninfoFree(options);
        throw SourceError("The connection setting " + key + " holds a line break, which pg_dump cannot take");
      }
      service += key + "=" + value + "\n";
    }
    pq().PQconninfoFree(options);
    PrivateFile service_file(request.folder / ".kestro-pg-service.conf", service);

    const fs::path target = request.folder / (request.base + ".dump");
    // The dump's text in UTF-8, as the service reads the database, whatever the server's default.
    std::vector<std::string> argv = {tool,
                                     "--format=custom",
                                     "--no-password",
                                     "--encoding=UTF8",
                                     "--file=" + target.string(),
                                     "--dbname=service=kestro"};
    if (request.mode == "schema") argv.push_back("--schema-only");
    if (request.mode == "data") argv.push_back("--data-only");
    if (!request.whole_database) {
      // The whole database less what was not chosen, so that the schemas, types, domains,
      // extensions, functions and free sequences the chosen tables use come along.
      for (const auto& pattern : left_out(request, log))
        argv.push_back("--exclude-table=" + pattern);
    }
    if (!request.filters.empty()) {
      log("WARN", "pg_dump writes whole tables: the date filter does not apply to a native backup");
    }
    report(10, "Dumping the database with pg_dump...");
    run_tool(argv, {"PGSERVICEFILE=" + service_file.path().string(), "PGCONNECT_TIMEOUT=10"}, -1, stop);
    return target;
  }

  std::string file_stem() const override { return pq().PQdb(conn_); }
  std::string database_name() const override { return pq().PQdb(conn_); }
  std::string identity() const override {
    const char* host = pq().PQhost(conn_);
    return std::string("PostgreSQL:") + (host ? host : "") + ":" + pq().PQport(conn_) + "/" +
           pq().PQdb(conn_);
  }

 private:
  void exec(const std::string& sql) { Result r = query(sql, {}); }

  Result query(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> p;
    for (const auto& s : params)
      p.push_back(s.c_str());
    Result r(pq().PQexecParams(conn_, sql.c_str(), static_cast<int>(p.size()), nullptr, p.data(), nullptr,
                               nullptr, 0));
    const auto status = pq().PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (pq().PQstatus(conn_) != CONNECTION_OK) {
        throw SourceError("The PostgreSQL server closed the connection: " +
                          trimmed(pq().PQerrorMessage(conn_)));
      }
      throw SourceError("PostgreSQL: " + trimmed(pq().PQerrorMessage(conn_)));
    }
    return r;
  }

  std::string identifier(const std::string& name) {
    char* q = pq().PQescapeIdentifier(conn_, name.data(), name.size());
    if (!q) throw SourceError("PostgreSQL: " + trimmed(pq().PQerrorMessage(conn_)));
    std::string out = q;
    pq().PQfreemem(q);
    return out;
  }

  // The relations (and the sequences only they own) that a dump of the chosen tables leaves
  // out, as pg_dump patterns of two quoted names, which match exactly one relation each.
  // What the chosen tables need is taken along and the log says why: the partitions and
  // inheritance children whose rows a parent's rows are; and where the schema is dumped,
  // the parents a chosen child inherits from, the tables a foreign key refers to and the
  // tables whose row type a column has, without which the restore fails.
  std::vector<std::string> left_out(const NativeRequest& request, const LogFn& log) {
    std::set<std::string> kept;
    for (const auto& t : request.chosen) {
      Result r = query("SELECT $1::regclass::oid", {t.sql});
      kept.insert(pq().PQgetvalue(r.get(), 0, 0));
    }
    auto array_of = [&] {
      std::string a = "{";
      for (const auto& oid : kept)
        a += (a.size() > 1 ? "," : "") + oid;
      return a + "}";
    };
    // Adds the relations `sql` finds (oid, name, reason) to `kept`; whether any was new.
    auto take_along = [&](const std::string& sql) {
      Result r = query(sql, {array_of()});
      bool more = false;
      for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
        if (!kept.insert(pq().PQgetvalue(r.get(), i, 0)).second) continue;
        more = true;
        log("INFO", std::string(pq().PQgetvalue(r.get(), i, 1)) +
                        " is in the backup although it was not chosen: " + pq().PQgetvalue(r.get(), i, 2));
      }
      return more;
    };
    const std::string shown = "quote_ident(n.nspname) || '.' || quote_ident(c.relname)";
    take_along(
        "WITH RECURSIVE d(oid, parent) AS ("
        "SELECT i.inhrelid, i.inhparent FROM pg_inherits i WHERE i.inhparent = ANY($1::oid[]) "
        "UNION SELECT i.inhrelid, i.inhparent FROM pg_inherits i JOIN d ON i.inhparent = d.oid) "
        "SELECT d.oid, " +
        shown +
        ", CASE WHEN c.relispartition THEN 'it is a partition of ' ELSE 'it inherits from ' END "
        "|| d.parent::regclass::text "
        "FROM d JOIN pg_class c ON c.oid = d.oid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE d.oid <> ALL($1::oid[]) ORDER BY 2");
    if (request.mode != "data") {
      const std::string needed =
          "SELECT DISTINCT ON (x.oid) x.oid, " + shown + ", x.why FROM (" +
          "SELECT i.inhparent AS oid, i.inhrelid::regclass::text || ' inherits from it' AS why "
          "FROM pg_inherits i WHERE i.inhrelid = ANY($1::oid[]) "
          "UNION ALL SELECT f.confrelid, 'the foreign key ' || quote_ident(f.conname) || ' of ' || "
          "f.conrelid::regclass::text || ' refers to it' FROM pg_constraint f "
          "WHERE f.contype = 'f' AND f.conrelid = ANY($1::oid[]) "
          "UNION ALL SELECT i.inhrelid, 'it is a partition of ' || i.inhparent::regclass::text "
          "FROM pg_inherits i JOIN pg_class p ON p.oid = i.inhparent AND p.relkind = 'p' "
          "WHERE i.inhparent = ANY($1::oid[]) "
          "UNION ALL SELECT t.typrelid, 'the column ' || quote_ident(a.attname) || ' of ' || "
          "a.attrelid::regclass::text || ' has its row type' FROM pg_attribute a "
          "JOIN pg_type t ON t.oid = a.atttypid OR t.typarray = a.atttypid "
          "WHERE a.attrelid = ANY($1::oid[]) AND a.attnum > 0 AND NOT a.attisdropped AND t.typrelid <> 0"
          ") x JOIN pg_class c ON c.oid = x.oid JOIN pg_namespace n ON n.oid = c.relnamespace "
          "WHERE x.oid <> ALL($1::oid[]) AND c.relkind IN ('r', 'p', 'v', 'm', 'f') "
          "ORDER BY x.oid, x.why";
      while (take_along(needed)) {
      }
    }
    Result r = query(
        "SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.oid <> ALL($1::oid[]) AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
        "AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT LIKE 'pg\\_temp\\_%' AND ("
        "c.relkind IN ('r', 'p', 'v', 'm', 'f') "
        // A serial column's sequence goes with its table, unless a kept table's default uses it.
        "OR c.relkind = 'S' AND EXISTS (SELECT 1 FROM pg_depend o WHERE o.classid = 'pg_class'::regclass "
        "AND o.objid = c.oid AND o.deptype = 'a' AND o.refclassid = 'pg_class'::regclass "
        "AND o.refobjid <> ALL($1::oid[])) "
        "AND NOT EXISTS (SELECT 1 FROM pg_depend u JOIN pg_attrdef ad ON ad.oid = u.objid "
        "WHERE u.classid = 'pg_attrdef'::regclass AND u.refobjid = c.oid AND ad.adrelid = ANY($1::oid[]))) "
        "ORDER BY 1, 2",
        {array_of()});
    std::vector<std::string> out;
    for (int i = 0; i < pq().PQntuples(r.get()); ++i)
      out.push_back(quote_identifier(pq().PQgetvalue(r.get(), i, 0)) + "." +
                    quote_identifier(pq().PQgetvalue(r.get(), i, 1)));
    return out;
  }

  std::vector<Column> column_info(const TableInfo& table) override {
    Result r = query(
        "SELECT attname, atttypid, attgenerated <> '', format_type(atttypid, atttypmod) FROM pg_attribute "
        "WHERE attrelid = $1::regclass AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
        {table.sql});
    std::vector<Column> out;
    for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
      out.push_back({pq().PQgetvalue(r.get(), i, 0), pq().PQgetvalue(r.get(), i, 3),
                     pq().PQgetvalue(r.get(), i, 2)[0] == 't', false,
                     static_cast<long long>(std::strtoul(pq().PQgetvalue(r.get(), i, 1), nullptr, 10))});
    }
    return out;
  }

  // date, timestamp and timestamptz.
  bool date_type(const Column& c) const override {
    return c.type == 1082 || c.type == 1114 || c.type == 1184;
  }

  std::string where(const std::optional<DateFilter>& filter, std::vector<std::string>& params) override {
    return where(filter, params, false);
  }
  // `as_settings`: the bounds are read back from session settings (for COPY, which takes no
  // parameters).
  std::string where(const std::optional<DateFilter>& filter, std::vector<std::string>& params,
                    bool as_settings) {
    if (!filter) return "";
    auto bound = [&](const std::string& value) {
      params.push_back(value);
      const std::string n = std::to_string(params.size());
      return as_settings ? "current_setting('kestro.bound" + n + "')::date" : "$" + n + "::date";
    };
    return " WHERE " + date_condition(*filter, "(" + identifier(filter->column) + ")::date", bound, bound);
  }

  std::string pg_dump_path() {
    // Debian keeps each version's tools apart; the newest dumps every older server.
    std::vector<std::string> fallbacks;
    std::error_code ec;
    std::vector<std::pair<int, std::string>> found;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
      const std::string v = e.path().filename().string();
      if (!v.empty() && std::all_of(v.begin(), v.end(), ::isdigit)) {
        found.push_back({std::stoi(v), (e.path() / "bin" / "pg_dump").string()});
      }
    }
    std::sort(found.rbegin(), found.rend());
    for (const auto& f : found)
      fallbacks.push_back(f.second);
    const std::string tool = find_tool("pg_dump", fallbacks);
    if (tool.empty()) {
      throw SourceError("A native PostgreSQL backup needs pg_dump, which is not installed on this computer");
    }
    return tool;
  }

  PGconn* conn_ = nullptr;
};

SchemaSql PostgresSource::schema_sql(const std::vector<TableInfo>& chosen) {
  std::string head =
      "-- Schema written by kestro-api from the PostgreSQL database " + std::string(pq().PQdb(conn_)) + "\n";
  std::string schemas, sequences, tables, constraints, foreign_keys, indexes, views;
  std::set<std::string> seen_schemas;
  for (const auto& t : chosen) {
    Result ns = query(
        "SELECT quote_ident(n.nspname), c.relkind, c.oid FROM pg_class c "
        "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = $1::regclass",
        {t.sql});
    const std::string schema = pq().PQgetvalue(ns.get(), 0, 0);
    const char kind = pq().PQgetvalue(ns.get(), 0, 1)[0];
    const std::string oid = pq().PQgetvalue(ns.get(), 0, 2);
    if (schema != "public" && seen_schemas.insert(schema).second) {
      schemas += "CREATE SCHEMA IF NOT EXISTS " + schema + ";\n";
    }
    if (kind == 'v' || kind == 'm') {
      Result v = query("SELECT pg_get_viewdef($1::oid, true)", {oid});
      std::string body = pq().PQgetvalue(v.get(), 0, 0);
      while (!body.empty() && (body.back() == ';' || body.back() == '\n' || body.back() == ' '))
        body.pop_back();
      views += std::string(kind == 'm' ? "CREATE MATERIALIZED VIEW " : "CREATE VIEW ") + t.sql + " AS\n" +
               body + ";\n";
      continue;
    }
    // Sequences behind serial columns come first, at their current value.
    Result seq = query(
        "SELECT quote_ident(sn.nspname) || '.' || quote_ident(s.relname), "
        "quote_literal(quote_ident(sn.nspname) || '.' || quote_ident(s.relname)) FROM pg_depend d "
        "JOIN pg_class s ON s.oid = d.objid AND s.relkind = 'S' "
        "JOIN pg_namespace sn ON sn.oid = s.relnamespace "
        "WHERE d.refobjid = $1::oid AND d.deptype = 'a' AND d.classid = 'pg_class'::regclass",
        {oid});
    for (int i = 0; i < pq().PQntuples(seq.get()); ++i) {
      const std::string name = pq().PQgetvalue(seq.get(), i, 0);
      Result state = query("SELECT last_value, is_called FROM " + name, {});
      sequences += "CREATE SEQUENCE IF NOT EXISTS " + name + ";\nSELECT setval(" +
                   pq().PQgetvalue(seq.get(), i, 1) + ", " + pq().PQgetvalue(state.get(), 0, 0) + ", " +
                   (pq().PQgetvalue(state.get(), 0, 1)[0] == 't' ? "true" : "false") + ");\n";
    }
    Result cols = query(
        "SELECT quote_ident(a.attname), format_type(a.atttypid, a.atttypmod), a.attnotnull, "
        "pg_get_expr(d.adbin, d.adrelid), a.attidentity, a.attgenerated "
        "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
        {oid});
    tables += "CREATE TABLE " + t.sql + " (";
    for (int i = 0; i < pq().PQntuples(cols.get()); ++i) {
      tables += std::string(i ? ",\n  " : "\n  ") + pq().PQgetvalue(cols.get(), i, 0) + " " +
                pq().PQgetvalue(cols.get(), i, 1);
      const std::string def = pq().PQgetvalue(cols.get(), i, 3);
      const char identity = pq().PQgetvalue(cols.get(), i, 4)[0];
      const char generated = pq().PQgetvalue(cols.get(), i, 5)[0];
      if (generated == 's') {
        tables += " GENERATED ALWAYS AS (" + def + ") STORED";
      } else if (identity == 'a' || identity == 'd') {
        tables += identity == 'a' ? " GENERATED ALWAYS AS IDENTITY" : " GENERATED BY DEFAULT AS IDENTITY";
      } else if (!pq().PQgetisnull(cols.get(), i, 3)) {
        tables += " DEFAULT " + def;
      }
      if (pq().PQgetvalue(cols.get(), i, 2)[0] == 't') tables += " NOT NULL";
    }
    tables += "\n);\n";
    Result cons = query(
        "SELECT quote_ident(conname), pg_get_constraintdef(oid, true), contype FROM pg_constraint "
        "WHERE conrelid = $1::oid AND contype IN ('p', 'u', 'c', 'f', 'x') ORDER BY contype, conname",
        {oid});
    for (int i = 0; i < pq().PQntuples(cons.get()); ++i) {
      const std::string line = "ALTER TABLE " + t.sql + " ADD CONSTRAINT " +
                               pq().PQgetvalue(cons.get(), i, 0) + " " + pq().PQgetvalue(cons.get(), i, 1) +
                               ";\n";
      (pq().PQgetvalue(cons.get(), i, 2)[0] == 'f' ? foreign_keys : constraints) += line;
    }
    Result idx = query(
        "SELECT pg_get_indexdef(i.indexrelid) FROM pg_index i WHERE i.indrelid = $1::oid "
        "AND NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conindid = i.indexrelid) "
        "ORDER BY i.indexrelid",
        {oid});
    for (int i = 0; i < pq().PQntuples(idx.get()); ++i) {
      indexes += std::string(pq().PQgetvalue(idx.get(), i, 0)) + ";\n";
    }
  }
  return {head + schemas + sequences + tables + constraints + indexes + foreign_keys + views, {}};
}

}  // namespace

std::unique_ptr<Source> open_postgres(const ConnectionConfig& config) {
  return std::make_unique<PostgresSource>(config);
}

}  // namespace kestro::service
