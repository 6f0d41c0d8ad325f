// PostgreSQL through libpq: COPY ... TO STDOUT for CSV, pg_dump for a CSV backup's schema
// and for native backups.
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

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
    exec("SET bytea_output = 'hex'");
    exec("SET client_encoding = 'UTF8'");
  }
  ~PostgresSource() override { pq().PQfinish(conn_); }

  std::vector<TableInfo> tables_and_views() override {
    // Each part as it is, or in double quotes (a quote inside doubled) where it holds a dot or
    // begins with a quote, so that "a.b".c and a."b.c" are shown apart.
    auto shown = [](const std::string& part) {
      return "CASE WHEN strpos(" + part + ", '.') > 0 OR left(" + part + ", 1) = '\"' THEN '\"' || replace(" +
             part + ", '\"', '\"\"') || '\"' ELSE " + part + " END";
    };
    Result r = query("SELECT " + shown("n.nspname") + " || '.' || " + shown("c.relname") +
                         ", "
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
    // A parent's own rows only: its children are tables of their own. A partitioned table's
    // rows are its partitions', which are not listed apart: they load back through it.
    Result kind = query("SELECT relkind FROM pg_class WHERE oid = $1::regclass", {table.sql});
    const std::string from = pq().PQgetvalue(kind.get(), 0, 0)[0] == 'p' ? table.sql : "ONLY " + table.sql;
    Result start(
        pq().PQexec(conn_, ("COPY (SELECT " + list + " FROM " + from + cond + ") TO STDOUT WITH (FORMAT csv" +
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
                const LogFn& run_log) override {
    const fs::path target = request.folder / (request.base + ".dump");
    std::vector<std::string> options;
    if (request.mode == "schema") options.push_back("--schema-only");
    if (request.mode == "data") options.push_back("--data-only");
    if (!request.whole_database) {
      // The whole database less what was not chosen, so that the schemas, types, domains,
      // extensions, functions and free sequences the chosen tables use come along.
      const Scope scope = scope_of(request.chosen, request.mode, false, run_log);
      for (const auto& pattern : scope.left_out)
        options.push_back("--exclude-table=" + pattern);
      for (const auto& pattern : scope.without_rows)
        options.push_back("--exclude-table-data=" + pattern);
    }
    if (!request.filters.empty()) {
      run_log("WARN", "pg_dump writes whole tables: the date filter does not apply to a native backup");
    }
    report(10, "Dumping the database with pg_dump...");
    run_pg_dump(request.folder, target, options, stop);
    return target;
  }

  // The values of the sequences a dump of the chosen tables' rows holds, read here so that a
  // data-only backup needs no pg_dump.
  std::string data_after_sql(const std::vector<TableInfo>& chosen) override {
    const Scope scope =
        scope_of(chosen, "data", true, [this](const std::string& l, const std::string& t) { log(l, t); });
    const std::set<std::string> left_out(scope.left_out.begin(), scope.left_out.end());
    Result r = query(
        "SELECT n.nspname, c.relname, quote_ident(n.nspname) || '.' || quote_ident(c.relname) "
        "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'S' "
        "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_%' "
        "AND NOT EXISTS (SELECT 1 FROM pg_depend e WHERE e.classid = 'pg_class'::regclass "
        "AND e.objid = c.oid AND e.deptype = 'e') ORDER BY 1, 2",
        {});
    std::string sql;
    for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
      if (left_out.count(dump_pattern(pq().PQgetvalue(r.get(), i, 0), pq().PQgetvalue(r.get(), i, 1))))
        continue;
      const std::string name = pq().PQgetvalue(r.get(), i, 2);
      Result state = query("SELECT quote_literal($1), last_value, is_called FROM " + name, {name});
      sql += "SELECT pg_catalog.setval(" + std::string(pq().PQgetvalue(state.get(), 0, 0)) + ", " +
             pq().PQgetvalue(state.get(), 0, 1) + ", " +
             (pq().PQgetvalue(state.get(), 0, 2)[0] == 't' ? "true" : "false") + ");\n";
    }
    if (sql.empty()) return sql;
    return "-- The sequences' values in the PostgreSQL database " + std::string(pq().PQdb(conn_)) +
           ", for after the rows\n" + sql;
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

  // A pg_dump pattern of two quoted names, which matches exactly one relation.
  static std::string dump_pattern(const std::string& schema, const std::string& name) {
    return quote_identifier(schema) + "." + quote_identifier(name);
  }

  // What a dump of some chosen tables holds beyond the whole database less the rest.
  struct Scope {
    std::vector<std::string> left_out;       // pg_dump patterns of the relations it leaves out
    std::vector<std::string> without_rows;   // ... of those it holds without their rows
    std::set<std::string> foreign_keys_out;  // the oids of foreign keys it leaves out
  };

  // The scope of a dump of `chosen` in `mode` ("schema", "data" or "both"). What the chosen
  // tables need is taken along and the log says why. Their rows need the partitions (and, in
  // a native dump, the inheritance children) whose rows they are, and the tables their foreign
  // keys refer to; their schema needs the parents a child inherits from, the tables whose row
  // type a column, a type or a function has, what a view reads and what a function's body or a
  // policy uses. Tables taken along for their definition alone come without their rows.
  // A CSV backup holds the rows of the chosen tables only: a foreign key to a table whose rows
  // it does not hold is left out, never the cause of a table taken along.
  Scope scope_of(const std::vector<TableInfo>& chosen, const std::string& mode, bool csv, const LogFn& say) {
    std::set<std::string> rows, definition;  // relations with their rows, without them
    for (const auto& t : chosen) {
      Result r = query("SELECT $1::regclass::oid", {t.sql});
      rows.insert(pq().PQgetvalue(r.get(), 0, 0));
    }
    auto array_of = [](const std::set<std::string>& oids) {
      std::string a = "{";
      for (const auto& oid : oids)
        a += (a.size() > 1 ? "," : "") + oid;
      return a + "}";
    };
    const bool with_schema = mode != "data";
    // Adds what `sql` finds (oid, name, reason), given the relations with rows and all kept, to
    // `into`; whether any was new.
    auto take_along = [&](const std::string& sql, std::set<std::string>& into) {
      std::set<std::string> kept = rows;
      kept.insert(definition.begin(), definition.end());
      // Both sets are parameters of every query, whichever it reads.
      Result r = query("WITH sets AS (SELECT $1::oid[], $2::oid[]) " + sql, {array_of(rows), array_of(kept)});
      bool more = false;
      for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
        const std::string oid = pq().PQgetvalue(r.get(), i, 0);
        if (rows.count(oid) || (&into == &definition && definition.count(oid))) continue;
        definition.erase(oid);
        into.insert(oid);
        more = true;
        const bool bare = &into == &definition && mode != "schema";
        say("INFO", std::string(pq().PQgetvalue(r.get(), i, 1)) + " is in the backup" +
                        (bare ? " without its rows" : "") +
                        " although it was not chosen: " + pq().PQgetvalue(r.get(), i, 2));
      }
      return more;
    };
    const std::string shown = "quote_ident(n.nspname) || '.' || quote_ident(c.relname)";
    const std::string classes = " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace";
    const std::string relation = "c.relkind IN ('r', 'p', 'v', 'm', 'f')";
    // The partitions (and children) of the relations `of` holds.
    auto children = [&](const char* of, bool partitions_only) {
      return "SELECT c.oid, " + shown + ", w.why" + classes +
             " JOIN pg_inherits i ON i.inhrelid = c.oid, LATERAL (SELECT CASE WHEN c.relispartition "
             "THEN 'it is a partition of ' ELSE 'it inherits from ' END || i.inhparent::regclass::text AS "
             "why) w "
             "WHERE i.inhparent = ANY(" +
             of + "::oid[])" + (partitions_only ? " AND c.relispartition" : "") + " ORDER BY 2";
    };
    const std::string referred =
        "SELECT c.oid, " + shown +
        ", 'the foreign key ' || quote_ident(f.conname) || ' of ' || f.conrelid::regclass::text || "
        "' refers to it' FROM pg_constraint f JOIN pg_class c ON c.oid = f.confrelid "
        "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE f.contype = 'f' AND f.conparentid = 0 AND ";
    // What the definitions of the kept objects, and every function and type, need.
    const std::string needed =
        "SELECT DISTINCT ON (c.oid) c.oid, " + shown + ", x.why" + classes + " JOIN (" +
        "SELECT i.inhparent AS oid, i.inhrelid::regclass::text || ' inherits from it' AS why "
        "FROM pg_inherits i WHERE i.inhrelid = ANY($2::oid[]) "
        "UNION ALL SELECT i.inhrelid, 'it is a partition of ' || i.inhparent::regclass::text "
        "FROM pg_inherits i JOIN pg_class p ON p.oid = i.inhparent AND p.relkind = 'p' "
        "WHERE i.inhparent = ANY($2::oid[]) AND i.inhparent <> ALL($1::oid[]) "
        "UNION ALL SELECT t.typrelid, 'the column ' || quote_ident(a.attname) || ' of ' || "
        "a.attrelid::regclass::text || ' has its row type' FROM pg_attribute a "
        "JOIN pg_type t ON t.oid = a.atttypid OR t.typarray = a.atttypid "
        "WHERE a.attrelid = ANY($2::oid[]) AND a.attnum > 0 AND NOT a.attisdropped AND t.typrelid <> 0 "
        "UNION ALL SELECT d.refobjid, 'the view ' || r.ev_class::regclass::text || ' reads it' "
        "FROM pg_rewrite r JOIN pg_depend d ON d.classid = 'pg_rewrite'::regclass AND d.objid = r.oid "
        "AND d.refclassid = 'pg_class'::regclass WHERE r.ev_class = ANY($2::oid[]) AND d.refobjid <> "
        "r.ev_class "
        "UNION ALL SELECT d.refobjid, 'the policy ' || quote_ident(p.polname) || ' of ' || "
        "p.polrelid::regclass::text || ' reads it' FROM pg_policy p JOIN pg_depend d "
        "ON d.classid = 'pg_policy'::regclass AND d.objid = p.oid AND d.refclassid = 'pg_class'::regclass "
        "WHERE p.polrelid = ANY($2::oid[]) AND d.refobjid <> p.polrelid "
        // Functions and types are all in the dump: what they use comes along.
        "UNION ALL SELECT coalesce(nullif(t.typrelid, 0), e.typrelid, d.refobjid), "
        "CASE d.classid WHEN 'pg_proc'::regclass THEN 'the function ' || d.objid::regprocedure::text "
        "ELSE 'the type ' || coalesce(format_type((SELECT r.reltype FROM pg_class r WHERE r.oid = d.objid "
        "AND d.classid = 'pg_class'::regclass), NULL), format_type(d.objid, NULL)) END || ' uses it' "
        "FROM pg_depend d LEFT JOIN pg_type t ON d.refclassid = 'pg_type'::regclass AND t.oid = d.refobjid "
        "LEFT JOIN pg_type e ON e.oid = t.typelem AND e.typrelid <> 0 "
        "WHERE d.deptype = 'n' AND (d.classid = 'pg_proc'::regclass OR d.classid = 'pg_type'::regclass "
        "OR d.classid = 'pg_class'::regclass AND (SELECT r.relkind FROM pg_class r WHERE r.oid = d.objid) = "
        "'c') "
        "AND (d.refclassid = 'pg_class'::regclass OR t.typrelid <> 0 OR e.typrelid IS NOT NULL) "
        "AND NOT EXISTS (SELECT 1 FROM pg_depend x WHERE x.classid = d.classid AND x.objid = d.objid "
        "AND x.deptype = 'e')"
        ") x ON x.oid = c.oid WHERE " +
        relation + " AND c.oid <> ALL($2::oid[]) ORDER BY c.oid, 2";
    // The tables a materialized view with its rows is made from: a restore refreshes it.
    const std::string made_from =
        "SELECT DISTINCT c.oid, " + shown +
        ", 'the materialized view ' || r.ev_class::regclass::text || "
        "' is made from it'" +
        classes +
        " JOIN pg_depend d ON d.refclassid = 'pg_class'::regclass AND d.refobjid = c.oid "
        "JOIN pg_rewrite r ON d.classid = 'pg_rewrite'::regclass AND d.objid = r.oid "
        "JOIN pg_class m ON m.oid = r.ev_class AND m.relkind = 'm' "
        "WHERE r.ev_class = ANY($1::oid[]) AND c.oid <> r.ev_class AND " +
        relation + " ORDER BY 2";
    for (bool more = true; more;) {
      more = take_along(children("$1", csv), rows);
      if (!csv && mode == "both") more |= take_along(made_from, rows);
      if (!csv) more |= take_along(referred + "f.conrelid = ANY($1::oid[]) ORDER BY 2", rows);
      if (with_schema) {
        if (!csv) {
          more |= take_along(referred + "f.conrelid = ANY($2::oid[]) AND " + relation + " ORDER BY 2",
                             definition);
        }
        more |= take_along(needed, definition);
      }
    }
    std::set<std::string> kept = rows;
    kept.insert(definition.begin(), definition.end());
    Scope scope;
    Result r = query(
        "SELECT n.nspname, c.relname, c.oid = ANY($1::oid[]), c.oid = ANY($2::oid[]), c.relkind FROM "
        "pg_class c "
        "JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
        "AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT LIKE 'pg\\_temp\\_%' AND ("
        "c.relkind IN ('r', 'p', 'v', 'm', 'f') "
        // A serial or identity column's sequence goes with its table, unless a kept table's default uses it.
        "OR c.relkind = 'S' AND EXISTS (SELECT 1 FROM pg_depend o WHERE o.classid = 'pg_class'::regclass "
        "AND o.objid = c.oid AND o.deptype IN ('a', 'i') AND o.refclassid = 'pg_class'::regclass "
        "AND o.refobjid <> ALL($2::oid[])) "
        "AND NOT EXISTS (SELECT 1 FROM pg_depend u JOIN pg_attrdef ad ON ad.oid = u.objid "
        "WHERE u.classid = 'pg_attrdef'::regclass AND u.refobjid = c.oid AND ad.adrelid = ANY($2::oid[]))) "
        "ORDER BY 1, 2",
        {array_of(rows), array_of(kept)});
    for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
      const std::string p = dump_pattern(pq().PQgetvalue(r.get(), i, 0), pq().PQgetvalue(r.get(), i, 1));
      if (pq().PQgetvalue(r.get(), i, 3)[0] != 't') {
        scope.left_out.push_back(p);
      } else if (pq().PQgetvalue(r.get(), i, 2)[0] != 't' ||
                 (csv && pq().PQgetvalue(r.get(), i, 4)[0] != 'm')) {
        // A CSV backup's rows are in its files; a chosen materialized view is refreshed after them.
        scope.without_rows.push_back(p);
      }
    }
    if (csv && with_schema) {
      Result f = query(
          "SELECT f.oid, quote_ident(f.conname) || ' of ' || f.conrelid::regclass::text || ' is left out: "
          "it refers to ' || f.confrelid::regclass::text || ', whose rows are not in the backup' "
          "FROM pg_constraint f WHERE f.contype = 'f' AND f.conparentid = 0 AND f.conrelid = ANY($2::oid[]) "
          "AND f.confrelid <> ALL($1::oid[]) ORDER BY 2",
          {array_of(rows), array_of(kept)});
      for (int i = 0; i < pq().PQntuples(f.get()); ++i) {
        scope.foreign_keys_out.insert(pq().PQgetvalue(f.get(), i, 0));
        say("INFO", std::string("The foreign key ") + pq().PQgetvalue(f.get(), i, 1));
      }
    }
    return scope;
  }

  // Runs pg_dump with `options` into `target` (custom format) on this connection's settings,
  // which, password included, go to it in a service file inside `folder` that only this user
  // can read, never on its command line.
  void run_pg_dump(const fs::path& folder, const fs::path& target, const std::vector<std::string>& options,
                   const std::atomic<bool>& stop) {
    const std::string tool = pg_dump_path();
    std::string service = "[kestro]\n";
    PQconninfoOption* settings = pq().PQconninfo(conn_);
    for (PQconninfoOption* o = settings; o && o->keyword; ++o) {
      if (!o->val || !*o->val) continue;
      const std::string key = o->keyword;
      const std::string value = o->val;
      if (key == "fallback_application_name" || key == "service") continue;
      if (value.find_first_of("\r\n") != std::string::npos) {
        pq().PQconninfoFree(settings);
        throw SourceError("The connection setting " + key + " holds a line break, which pg_dump cannot take");
      }
      service += key + "=" + value + "\n";
    }
    pq().PQconninfoFree(settings);
    PrivateFile service_file(folder / ".kestro-pg-service.conf", service);
    // The dump's text in UTF-8, as the service reads the database, whatever the server's default.
    std::vector<std::string> argv = {tool,
                                     "--format=custom",
                                     "--no-password",
                                     "--encoding=UTF8",
                                     "--file=" + target.string(),
                                     "--dbname=service=kestro"};
    argv.insert(argv.end(), options.begin(), options.end());
    run_tool(argv, {"PGSERVICEFILE=" + service_file.path().string(), "PGCONNECT_TIMEOUT=10"}, -1, stop);
  }

  // The SQL of a CSV backup of `chosen` in `mode` as pg_restore writes it, one text for each of
  // `parts` (a set of pg_dump's sections, "pre-data", "data", "post-data", joined by '+'). The
  // dump is of this transaction's snapshot, so it shows the moment the rows do; large objects
  // are not in it.
  std::vector<std::string> dump_sections(const std::vector<TableInfo>& chosen, const std::string& mode,
                                         const std::vector<std::string>& parts) {
    const Scope scope =
        scope_of(chosen, mode, true, [this](const std::string& l, const std::string& t) { log(l, t); });
    Result snapshot = query("SELECT pg_export_snapshot()", {});
    std::vector<std::string> options = {std::string("--snapshot=") + pq().PQgetvalue(snapshot.get(), 0, 0),
                                        "--no-blobs"};
    if (mode == "schema") options.push_back("--schema-only");
    if (mode == "data") options.push_back("--data-only");
    for (const auto& pattern : scope.left_out)
      options.push_back("--exclude-table=" + pattern);
    for (const auto& pattern : scope.without_rows)
      options.push_back("--exclude-table-data=" + pattern);

    std::string folder_name = (fs::temp_directory_path() / "kestro-pg-XXXXXX").string();
    if (!::mkdtemp(folder_name.data())) throw SourceError("Cannot make a private folder for pg_dump");
    struct Remove {
      fs::path path;
      ~Remove() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } folder{folder_name};
    const fs::path dump = folder.path / "schema.dump";
    const std::atomic<bool> never{false};
    run_pg_dump(folder.path, dump, options, never);

    // The table of contents, less the foreign keys left out ("id; catalogue oid TYPE ...").
    const std::string restore = fs::path(pg_dump_path()).parent_path() / "pg_restore";
    const fs::path contents = folder.path / "contents.txt", kept = folder.path / "kept.txt";
    run_tool({restore, "--list", "--file=" + contents.string(), dump.string()}, {}, -1, never);
    {
      std::ifstream in(contents);
      std::ofstream out(kept);
      for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, catalogue, oid;
        fields >> id >> catalogue >> oid;
        if (catalogue == "2606" && scope.foreign_keys_out.count(oid) &&
            line.find(" FK CONSTRAINT ") != std::string::npos) {
          continue;
        }
        out << line << "\n";
      }
    }
    std::vector<std::string> out;
    for (const auto& part : parts) {
      std::vector<std::string> argv = {restore, "--no-owner", "--use-list=" + kept.string(), "--file=-"};
      for (std::size_t at = 0; at <= part.size();) {
        const std::size_t end = std::min(part.find('+', at), part.size());
        argv.push_back("--section=" + part.substr(at, end - at));
        at = end + 1;
      }
      argv.push_back(dump.string());
      const fs::path text = folder.path / "part.sql";
      const int fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw SourceError("Cannot write " + text.string());
      try {
        run_tool(argv, {}, fd, never);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
      std::ifstream in(text, std::ios::binary);
      out.push_back(std::string((std::istreambuf_iterator<char>(in)), {}));
      fs::remove(text);
    }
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
      throw SourceError(
          "A native PostgreSQL backup, and a CSV one with its schema, needs pg_dump, which is not installed "
          "on "
          "this computer");
    }
    return tool;
  }

  PGconn* conn_ = nullptr;
};

SchemaSql PostgresSource::schema_sql(const std::vector<TableInfo>& chosen) {
  // pg_dump's own split: what loading the rows needs before them (schemas, extensions, types,
  // domains, functions, sequences, tables, views), and what would refuse or slow it after them
  // (the sequences' values, indexes, constraints, triggers, rules, policies).
  auto parts = dump_sections(chosen, "both", {"pre-data", "data+post-data"});
  return {std::move(parts[0]), std::move(parts[1])};
}

}  // namespace

std::unique_ptr<Source> open_postgres(const ConnectionConfig& config) {
  return std::make_unique<PostgresSource>(config);
}

}  // namespace kestro::service
