// The engines' fixtures as the engine suites use them: for each engine a small database with
// awkward names and values (on a server the description starts, once for the suite), what its
// connection tests answer, what its preview shows, and how a CSV backup of it is loaded back
// and compared. engine_conformance_test.cpp runs the same checks on every one of them; the
// engines' own suites use them for what only that engine does.
#pragma once

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "db_servers.hpp"

namespace kestro::testing {

// One connection test and what it answers.
struct ConnectCase {
  const char* name;
  json config;
  int status;
  const char* message;
};

// One value of the preview: row `row` (from 0), column `column`.
struct Cell {
  int row;
  const char* column;
  json value;
};

// A date-filtered CSV backup of one table and the cells of its CSV (row 0 is the header).
struct DateCase {
  json config;
  std::string table;
  json options;
  fs::path csv;  // below the backup's folder
  std::size_t lines;
  std::vector<std::tuple<std::size_t, std::size_t, std::optional<std::string>>> cells;
};

// A date filter on one column of a table: whether the column holds dates (the run completes)
// or not (it is refused before anything is written).
struct DateColumnCase {
  json config;
  std::string table;
  std::string column;
  bool dates;
};

// A run that fails, and a part of its last status.
struct FailureCase {
  const char* name;
  json config;
  json tables;
  const char* message;
};

inline std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

inline std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// `config` with one field set otherwise.
inline json with_field(json config, const char* key, json value) {
  config[key] = std::move(value);
  return config;
}

// The options of a data backup of the rows whose `column` falls from 2026-01-01 to `to`.
inline json date_filter_options(const char* column, const char* to = "2026-12-31") {
  return {{"appendTimestamp", false}, {"backupMode", "data"},     {"enableDateFilter", true},
          {"dateColumn", column},     {"fromDate", "2026-01-01"}, {"toDate", to}};
}

inline std::string quoted_name(const std::string& name, char quote = '"') {
  std::string out(1, quote);
  for (char c : name) {
    out += c;
    if (c == quote) out += c;
  }
  return out + quote;
}

inline json read_json(const fs::path& file) {
  std::ifstream in(file);
  return json::parse(in);
}

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// schema.sql, the CSVs of the manifest and then schema-after.sql (where the manifest names
// it) into a new SQLite file, values bound; a row id written as a column of its own goes back
// as the row id.
inline void restore_into_sqlite(const fs::path& folder, const fs::path& target) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
  const std::string schema = read_text(folder / "schema.sql");
  ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  const json manifest = read_json(folder / "manifest.json");
  for (const auto& f : manifest["files"]) {
    if (f["type"] != "table") continue;
    auto cells = read_csv(folder / f["file"].get<std::string>());
    std::vector<std::string> names, types;
    const bool extra_rowid =
        f["rowid"].is_string() && std::none_of(f["columns"].begin(), f["columns"].end(),
                                               [&](const json& c) { return c["name"] == f["rowid"]; });
    if (extra_rowid) {
      names.push_back("rowid");
      types.push_back("INTEGER");
    }
    for (const auto& c : f["columns"]) {
      names.push_back(quoted_name(c["name"]));
      types.push_back(c["type"]);
    }
    std::string list, marks;
    for (std::size_t i = 0; i < names.size(); ++i) {
      list += (i ? "," : "") + names[i];
      marks += i ? ",?" : "?";
    }
    sqlite3_stmt* st = nullptr;
    const std::string sql =
        "INSERT INTO " + quoted_name(f["table"]) + " (" + list + ") VALUES (" + marks + ")";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (std::size_t r = 1; r < cells.size(); ++r) {
      for (std::size_t c = 0; c < cells[r].size(); ++c) {
        const auto& v = cells[r][c];
        const int at = static_cast<int>(c + 1);
        if (!v) {
          sqlite3_bind_null(st, at);
        } else if (v->rfind("base64:", 0) == 0 && types.at(c) == "BLOB") {
          const std::string bytes = base64_decode(v->substr(7));
          sqlite3_bind_blob(st, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_text(st, at, v->c_str(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
        }
      }
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  if (manifest["schemaAfterRows"].is_string()) {
    const std::string after = read_text(folder / manifest["schemaAfterRows"].get<std::string>());
    ASSERT_EQ(sqlite3_exec(db, after.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
}

// The SQLite fixture of the SQLite and ODBC descriptions.
inline constexpr const char* kSqliteFixture = R"SQL(
CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, big INTEGER, ratio REAL, data BLOB, day DATE);
INSERT INTO items VALUES
  (1, 'comma, "quote"', 9007199254740993, 0.1, x'00FF0A', '2026-03-01'),
  (2, '', -5, NULL, x'', '1999-12-31'),
  (3, NULL, NULL, -2.5, NULL, '2026-06-15');
CREATE TABLE "odd ""name""" ("a b" TEXT);
INSERT INTO "odd ""name""" VALUES ('x'), (NULL);
CREATE VIEW named AS SELECT id, name FROM items WHERE name IS NOT NULL;
)SQL";

inline void make_sqlite_fixture(const fs::path& file) {
  auto r = run_program({"/usr/bin/sqlite3", file.string(), kSqliteFixture});
  ASSERT_EQ(r.code, 0) << r.err;
}

inline void expect_same_sqlite_rows(const fs::path& a, const fs::path& b) {
  for (const char* sql : {"SELECT id, name, big, ratio, hex(data), day FROM items ORDER BY id",
                          "SELECT rowid, * FROM \"odd \"\"name\"\"\" ORDER BY 1"}) {
    EXPECT_EQ(query(a, sql), query(b, sql)) << sql;
  }
}

// What an engine's fixture answers where it says nothing of its own: no environment for the
// service, its tables listed through its usual configuration, and no list of databases to check.
template <class Engine>
struct EngineDefaults {
  std::map<std::string, std::string> env() const { return {}; }
  json tables_config() const { return static_cast<const Engine&>(*this).config(); }
  const char* listed_database() const { return nullptr; }
  const char* unlisted_database() const { return nullptr; }
};

class SqliteEngine : public EngineDefaults<SqliteEngine> {
 public:
  SqliteEngine() : file_(dir_ / "fixture.db") { make_sqlite_fixture(file_); }
  json config() const { return sqlite_config(file_); }
  json all_tables() const { return json::parse(R"(["items", "named", "odd \"name\""])"); }
  std::vector<ConnectCase> connect_cases() const {
    return {{"the file", config(), 200, "Connection successful"},
            {"no such file", sqlite_config(dir_ / "nothing.db"), 400, "does not exist"}};
  }
  std::string preview_table() const { return "items"; }
  long long preview_rows() const { return 3; }
  std::vector<Cell> preview_cells() const {
    return {{0, "id", 1},
            {0, "big", 9007199254740993LL},
            {0, "ratio", 0.1},
            {0, "data", "AP8K"},
            {0, "day", "2026-03-01"},
            {1, "name", ""},
            {2, "name", nullptr},
            {2, "ratio", -2.5}};
  }
  std::vector<std::string> unknown_names() const {
    return {"items; DROP TABLE items", "main.items", "nothing"};
  }
  std::pair<std::string, std::pair<std::string, json>> odd_table() const {
    return {"odd \"name\"", {"a b", "x"}};
  }
  std::string stem() const { return "fixture"; }
  void expect_csv_restores(const fs::path& folder, ServiceProcess&) {
    const fs::path restored = dir_ / ("restored_" + std::to_string(++restores_) + ".db");
    restore_into_sqlite(folder, restored);
    expect_same_sqlite_rows(file_, restored);
  }
  DateCase date_case() const {
    return {config(),    "items", date_filter_options("day"),
            "items.csv", 3,       {{1, 5, "2026-03-01"}, {2, 5, "2026-06-15"}, {2, 1, std::nullopt}}};
  }
  std::vector<DateColumnCase> date_columns() const {
    return {{config(), "items", "day", true},
            {config(), "items", "ratio", false},
            {config(), "items", "big", false},
            {config(), "items", "data", false},
            {config(), "items", "name", false}};
  }
  std::vector<FailureCase> failures() const {
    return {{"unknown table", config(), {"nope"}, "does not exist"}};
  }

 private:
  TempDir dir_;
  fs::path file_;
  int restores_ = 0;
};

inline constexpr const char* kPostgresFixture = R"SQL(
CREATE SCHEMA "Sales Dept";
CREATE TABLE items (
  id serial PRIMARY KEY,
  name text,
  price numeric(20,6),
  big bigint,
  small integer,
  ratio double precision,
  created timestamptz,
  day date,
  data bytea,
  flag boolean,
  cash money,
  total numeric GENERATED ALWAYS AS (price * 2) STORED
);
CREATE INDEX items_day ON items (day);
INSERT INTO items (name, price, big, small, ratio, created, day, data, flag, cash) VALUES
  ('plain', 12345678901234.123456, 9007199254740993, 7, 0.1, '2026-03-01 12:00:00+05', '2026-03-01',
   '\x00ff0a0d2c22', true, 12.5),
  ('comma, "quote"' || chr(10) || 'line', 1.5, -9223372036854775808, -1, -2.5e-300, '1999-12-31 23:59:59.5+00',
   '1999-12-31', '\x', false, 0),
  ('', NULL, NULL, NULL, NULL, NULL, '2026-06-15', NULL, NULL, NULL),
  (NULL, 0.000001, 0, 0, 'NaN', 'infinity', NULL, '\x41', NULL, NULL);
CREATE TABLE "Sales Dept"."Odd ""Name"", here" ("col ""q""" text, "When" date, "Ünïcode" text);
INSERT INTO "Sales Dept"."Odd ""Name"", here" VALUES ('a', '2026-01-01', 'ß'), (NULL, NULL, '');
CREATE VIEW cheap AS SELECT id, name FROM items WHERE price < 10;
)SQL";

class PostgresEngine : public EngineDefaults<PostgresEngine> {
 public:
  PostgresEngine() {
    pg_.sql("postgres", "CREATE DATABASE shop");
    pg_.sql("shop", kPostgresFixture);
  }
  json config() const { return pg_.config("shop"); }
  json all_tables() const {
    return json::parse(R"(["Sales Dept.Odd \"Name\", here", "public.cheap", "public.items"])");
  }
  std::vector<ConnectCase> connect_cases() const {
    const std::string port = std::to_string(pg_.port());
    json raw = {{"databaseType", "PostgreSQL"},
                {"useConnectionString", true},
                {"connectionString",
                 "host=127.0.0.1 port=" + port + " dbname=shop user=postgres password='p@ss w\\'rd:1'"}};
    json uri = {{"databaseType", "PostgreSQL"},
                {"useConnectionString", true},
                {"connectionString", "postgresql://postgres:p%40ss%20w'rd%3A1@127.0.0.1:" + port + "/shop"}};
    return {
        {"standard fields", config(), 200, "Connection successful"},
        {"conninfo", raw, 200, "Connection successful"},
        {"URI", uri, 200, "Connection successful"},
        {"wrong password", with_field(config(), "password", "nope"), 400, "password authentication failed"},
        {"wrong database", pg_.config("no_such_db"), 400, "does not exist"},
        {"no server", with_field(config(), "port", std::to_string(free_port())), 400,
         "Cannot connect to PostgreSQL"},
    };
  }
  const char* listed_database() const { return "shop"; }
  std::string preview_table() const { return "public.items"; }
  long long preview_rows() const { return 4; }
  std::vector<Cell> preview_cells() const {
    return {
        {0, "id", 1},
        {0, "big", "9007199254740993"},  // beyond 2^53: text
        {0, "small", 7},
        {0, "price", "12345678901234.123456"},
        {0, "ratio", 0.1},
        {0, "created", "2026-03-01T07:00:00+00"},
        {0, "day", "2026-03-01"},
        {0, "data", "AP8KDSwi"},
        {0, "flag", true},
        {0, "total", "24691357802468.246912"},
        {2, "price", nullptr},
        {2, "name", ""},
        {3, "ratio", "NaN"},
    };
  }
  std::vector<std::string> unknown_names() const {
    return {"items", "public.items; DROP TABLE items", "public.nothing"};
  }
  std::pair<std::string, std::pair<std::string, json>> odd_table() const {
    return {"Sales Dept.Odd \"Name\", here", {"col \"q\"", "a"}};
  }
  std::string stem() const { return "shop"; }

  // Loads a CSV backup folder by the README's procedure into a fresh database.
  void expect_csv_restores(const fs::path& folder, ServiceProcess&) {
    const std::string db = fresh_database();
    ASSERT_TRUE(restore_csv(folder, db));
    for (const std::string t : {"items", R"("Sales Dept"."Odd ""Name"", here")", "cheap"})
      EXPECT_EQ(digest("shop", t), digest(db, t)) << t;
    // Serial numbers go on where they were.
    EXPECT_EQ(pg_.sql(db, "SELECT nextval('items_id_seq')").at(0).at(0), "5");
  }
  DateCase date_case() const {
    return {config(),
            "public.items",
            date_filter_options("day"),
            "public.items.csv",
            3,  // header and the rows of 2026-03-01 and 2026-06-15
            {{1, 7, "2026-03-01"}, {2, 7, "2026-06-15"}, {2, 1, ""}, {2, 2, std::nullopt}}};
  }
  std::vector<DateColumnCase> date_columns() const {
    return {{config(), "public.items", "day", true},
            {config(), "public.items", "created", true},
            {config(), "Sales Dept.Odd \"Name\", here", "When", true},
            {config(), "public.items", "ratio", false},
            {config(), "public.items", "price", false},
            {config(), "public.items", "name", false},
            {config(), "public.items", "flag", false}};
  }
  std::vector<FailureCase> failures() const {
    return {{"wrong password",
             with_field(config(), "password", "wrong"),
             {"public.items"},
             "password authentication failed"},
            {"unknown table", config(), {"public.nope"}, "does not exist"}};
  }

  const PostgresServer& server() const { return pg_; }
  // A new empty database to restore into.
  std::string fresh_database() {
    const std::string name = "restored_" + std::to_string(++restores_);
    pg_.sql("postgres", "CREATE DATABASE " + name);
    return name;
  }
  // The rows of a table (its own, not its children's) as one text, in a stable order, to
  // compare two databases.
  std::string digest(const std::string& db, const std::string& table) const {
    auto rows = pg_.sql(
        db,
        "SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, '|' ORDER BY t::text)), '') FROM ONLY " +
            table + " t");
    return rows.at(0).at(0).value_or("");
  }
  // Runs a file of SQL and psql commands on `db` as the README's procedure does, stopping at
  // the first error; whether it worked (else the test fails with psql's errors).
  bool psql_file(const std::string& db, const fs::path& file) const {
    auto r = run_program({pg_.bin("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                          std::to_string(pg_.port()), "-U", "postgres", "-d", db, "-f", file.string()},
                         {{"PGPASSWORD", PostgresServer::password()}, {"PGCLIENTENCODING", "UTF8"}}, 60000);
    if (r.code != 0) ADD_FAILURE() << file << ": " << r.err;
    return r.code == 0;
  }
  // A name as the table list shows it ("schema.table", a part in double quotes where it holds a
  // dot or begins with a quote) in SQL.
  static std::string sql_name(const std::string& shown) {
    std::string out;
    std::size_t at = 0;
    for (int part = 0; part < 2; ++part) {
      std::string name;
      if (shown[at] == '"') {
        for (++at; !(shown[at] == '"' && (at + 1 == shown.size() || shown[at + 1] != '"')); ++at) {
          if (shown[at] == '"') ++at;
          name += shown[at];
        }
        ++at;
      } else {
        const std::size_t end = part == 0 ? shown.find('.', at) : shown.size();
        name = shown.substr(at, end - at);
        at = end;
      }
      ++at;  // the dot
      out += (part ? "." : "") + sql_quoted(name, '"');
    }
    return out;
  }
  static std::string sql_quoted(const std::string& text, char quote) {
    std::string q(1, quote);
    for (char c : text)
      q += c == quote ? std::string(2, quote) : std::string(1, c);
    return q + quote;
  }
  // Restores the CSV backup in `data` into `db` by the README's procedure: schema.sql, each
  // table's file, data-after.sql, schema-after.sql. A data-only backup goes into the schema of
  // `schema`, a schema-only backup of the same tables.
  bool restore_csv(const fs::path& data, const std::string& db, fs::path schema = {}) {
    if (schema.empty()) schema = data;
    if (fs::exists(schema / "schema.sql") && !psql_file(db, schema / "schema.sql")) return false;
    const json manifest = read_json(data / "manifest.json");
    for (const auto& f : manifest["files"]) {
      if (f["type"] != "table") continue;
      const std::string table = sql_name(f["table"]);
      const std::string file = sql_quoted((data / f["file"].get<std::string>()).string(), '\'');
      std::string list, binary, select;
      for (const auto& c : f["columns"]) {
        const std::string col = sql_quoted(c["name"], '"');
        list += (list.empty() ? "" : ", ") + col;
        const bool bytes = c["type"] == "bytea";
        select += (select.empty() ? "" : ", ") + (bytes ? "decode(substr(" + col + ", 8), 'base64')" : col);
        if (bytes) binary += "ALTER TABLE staged ALTER COLUMN " + col + " TYPE text;\n";
      }
      // COPY reads every cell but binary, which goes through a staging copy of the table.
      const std::string script =
          binary.empty()
              ? "\\copy " + table + " (" + list + ") FROM " + file + " WITH (FORMAT csv, HEADER true)\n"
              : "CREATE TEMP TABLE staged (LIKE " + table + ");\n" + binary + "\\copy staged (" + list +
                    ") FROM " + file + " WITH (FORMAT csv, HEADER true)\nINSERT INTO " + table + " (" + list +
                    ") OVERRIDING SYSTEM VALUE SELECT " + select + " FROM staged;\nDROP TABLE staged;\n";
      const fs::path load = dir_ / ("load_" + std::to_string(++loads_) + ".sql");
      std::ofstream(load, std::ios::binary) << script;
      if (!psql_file(db, load)) return false;
    }
    if (fs::exists(data / "data-after.sql") && !psql_file(db, data / "data-after.sql")) return false;
    if (fs::exists(schema / "schema-after.sql") && !psql_file(db, schema / "schema-after.sql")) return false;
    return true;
  }

 private:
  PostgresServer pg_;
  TempDir dir_;
  int restores_ = 0;
  int loads_ = 0;
};

inline constexpr const char* kMariadbFixture = R"SQL(
CREATE TABLE items (
  id INT AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(100),
  price DECIMAL(20,6),
  big BIGINT UNSIGNED,
  small INT,
  ratio DOUBLE,
  created TIMESTAMP NULL,
  day DATE,
  data VARBINARY(20),
  flag TINYINT(1),
  total DECIMAL(21,6) AS (price * 2) VIRTUAL,
  KEY items_day (day)
);
INSERT INTO items (name, price, big, small, ratio, created, day, data, flag) VALUES
  ('plain', 12345678901234.123456, 18446744073709551615, 7, 0.1, '2026-03-01 12:00:00', '2026-03-01',
   X'00FF0A0D2C22', 1),
  (CONCAT('comma, "quote"', CHAR(10), 'line\\back'), 1.5, 9007199254740993, -1, -2.5e-300,
   '1999-12-31 23:59:59', '1999-12-31', X'', 0),
  ('', NULL, NULL, NULL, NULL, NULL, '2026-06-15', NULL, NULL),
  (NULL, 0.000001, 0, 0, 1e300, NULL, NULL, X'41', NULL);
CREATE TABLE `Odd ``Name``, here` (`col "q"` TEXT, `When` DATE, `Ünïcode` TEXT);
INSERT INTO `Odd ``Name``, here` VALUES ('a', '2026-01-01', 'ß'), (NULL, NULL, '');
CREATE VIEW cheap AS SELECT id, name FROM items WHERE price < 10;
)SQL";

inline std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "''";
    else
      out += c;
  }
  return out + "'";
}

class MariadbEngine : public EngineDefaults<MariadbEngine> {
 public:
  MariadbEngine() {
    db_.sql("", "CREATE DATABASE shop");
    db_.sql("shop", kMariadbFixture);
  }
  json config() const { return db_.config("shop"); }
  json tables_config() const { return db_.config("shop", "MySQL"); }
  json all_tables() const { return json::parse(R"(["cheap", "items", "Odd `Name`, here"])"); }
  std::vector<ConnectCase> connect_cases() const {
    const std::string port = std::to_string(db_.port());
    auto raw = [&](const std::string& text) {
      return json{{"databaseType", "MariaDB"}, {"useConnectionString", true}, {"connectionString", text}};
    };
    return {
        {"MariaDB", config(), 200, "Connection successful"},
        {"MySQL", db_.config("shop", "MySQL"), 200, "Connection successful"},
        {"raw string",
         raw("host=127.0.0.1;port=" + port + ";user=kestro;password={" + MariadbServer::password() +
             "};database=shop"),
         200, "Connection successful"},
        {"wrong password", with_field(config(), "password", "nope"), 400, "Access denied"},
        {"wrong database", db_.config("no_such_db"), 400, "Unknown database"},
        {"not a connection string", raw("127.0.0.1"), 400, "key=value pairs separated by ';'"},
    };
  }
  const char* listed_database() const { return "shop"; }
  const char* unlisted_database() const { return "mysql"; }
  std::string preview_table() const { return "items"; }
  long long preview_rows() const { return 4; }
  std::vector<Cell> preview_cells() const {
    return {
        {0, "id", 1},
        {0, "big", "18446744073709551615"},
        {0, "small", 7},
        {0, "price", "12345678901234.123456"},
        {0, "ratio", 0.1},
        {0, "created", "2026-03-01T12:00:00"},
        {0, "day", "2026-03-01"},
        {0, "data", "AP8KDSwi"},
        {1, "big", "9007199254740993"},
        {2, "name", ""},
        {2, "price", nullptr},
    };
  }
  std::vector<std::string> unknown_names() const {
    return {"items; DROP TABLE items", "shop.items", "nothing"};
  }
  std::pair<std::string, std::pair<std::string, json>> odd_table() const {
    return {"Odd `Name`, here", {"col \"q\"", "a"}};
  }
  std::string stem() const { return "shop"; }

  // The README's restore of a CSV backup into a fresh database, then every table compared.
  void expect_csv_restores(const fs::path& folder, ServiceProcess&) {
    const std::string db = fresh_database();
    restore_csv(folder, db, folder.parent_path());
    for (const std::string t : {"items", "Odd `Name`, here", "cheap"})
      EXPECT_EQ(rows("shop", t), rows(db, t)) << t;
  }

  // Runs a file of SQL as the README says, `mariadb NEW < FILE`: the client stops at the first
  // error and fails (a `source` command would go on past it). "" when it worked, else the error.
  std::string run_file(const std::string& db, const fs::path& file) const {
    auto r = run_program({"/bin/sh", "-c",
                          "exec \"$0\" --no-defaults --default-character-set=utf8mb4 --local-infile=1 -S "
                          "\"$1\" -u root \"$2\" < \"$3\"",
                          "/usr/bin/mariadb", db_.socket().string(), db, file.string()},
                         {}, 60000);
    return r.code == 0 ? "" : r.err + r.out + " ";
  }

  // The README's restore of a CSV backup: schema.sql, then each table file's rows in a session
  // with the settings it names (an unquoted empty field is NULL, a binary value base64), then
  // schema-after.sql. The rows go through a script in `work`.
  void restore_csv(const fs::path& folder, const std::string& db, const fs::path& work) const {
    const json manifest = read_json(folder / "manifest.json");
    if (!manifest["schema"].is_null()) {
      ASSERT_EQ(run_file(db, folder / "schema.sql"), "");
    }
    std::string rows =
        "SET time_zone = '+00:00';\n"
        "SET sql_mode = 'NO_AUTO_VALUE_ON_ZERO,ALLOW_INVALID_DATES,STRICT_ALL_TABLES';\n"
        "SET foreign_key_checks = 0, unique_checks = 0;\n";
    for (const auto& f : manifest["files"]) {
      if (f["type"] != "table") continue;
      const auto cells = read_csv(folder / f["file"].get<std::string>());
      ASSERT_FALSE(cells.empty());
      std::string cols;
      for (const auto& c : f["columns"])
        cols += (cols.empty() ? "" : ", ") + quoted_name(c["name"], '`');
      for (std::size_t i = 1; i < cells.size(); ++i) {
        std::string values;
        for (std::size_t c = 0; c < cells[i].size(); ++c) {
          const std::string type = f["columns"][c]["type"];
          const auto& v = cells[i][c];
          values += c ? ", " : "";
          if (!v) {
            values += "NULL";
          } else if (v->rfind("base64:", 0) == 0 &&
                     (type.find("binary") != std::string::npos || type.find("blob") != std::string::npos ||
                      type.rfind("bit", 0) == 0)) {
            values += "FROM_BASE64(" + client_literal(v->substr(7)) + ")";
          } else {
            values += client_literal(*v);
          }
        }
        rows += "INSERT INTO " + quoted_name(f["table"], '`') + " (" + cols + ") VALUES (" + values + ");\n";
      }
    }
    const fs::path script = work / ("rows_" + db + ".sql");
    std::ofstream(script) << rows;
    ASSERT_EQ(run_file(db, script), "");
    if (!manifest["schemaAfterRows"].is_null()) {
      ASSERT_EQ(run_file(db, folder / manifest["schemaAfterRows"].get<std::string>()), "");
    }
  }

  // A text as a literal of the mariadb client, every byte written out (a NUL too).
  static std::string client_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\0') {
        out += "\\0";
      } else {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
      }
    }
    return out + "'";
  }
  DateCase date_case() const {
    return {
        config(),    "items", date_filter_options("day"),
        "items.csv", 3,       {{1, 7, "2026-03-01"}, {2, 7, "2026-06-15"}, {2, 1, ""}, {2, 2, std::nullopt}}};
  }
  std::vector<DateColumnCase> date_columns() const {
    return {{config(), "items", "day", true},
            {config(), "items", "created", true},
            {config(), "items", "ratio", false},
            {config(), "items", "name", false},
            {config(), "items", "small", false}};
  }
  std::vector<FailureCase> failures() const {
    return {{"wrong password", with_field(config(), "password", "wrong"), {"items"}, "Access denied"},
            {"unknown table", config(), {"nope"}, "does not exist"}};
  }

  const MariadbServer& server() const { return db_; }
  std::string fresh_database() {
    const std::string name = "restored_" + std::to_string(++restores_);
    db_.sql("", "CREATE DATABASE " + name);
    return name;
  }
  // Every row of a table, sorted, as the client prints them.
  std::vector<std::vector<std::string>> rows(const std::string& db, const std::string& table) const {
    auto r = db_.sql(db, "SELECT * FROM " + quoted_name(table, '`'));
    std::sort(r.begin(), r.end());
    return r;
  }

 private:
  MariadbServer db_;
  int restores_ = 0;
};

inline constexpr const char* kFirebirdFixture = R"SQL(
CREATE TABLE items (
  id INTEGER NOT NULL PRIMARY KEY,
  name VARCHAR(100),
  price NUMERIC(18,4),
  big BIGINT,
  ratio DOUBLE PRECISION,
  created TIMESTAMP,
  sold_on DATE,
  data BLOB SUB_TYPE BINARY,
  flag BOOLEAN,
  note BLOB SUB_TYPE TEXT,
  total COMPUTED BY (price * 2)
);
INSERT INTO items VALUES (1, 'comma, "quote"', 12345678901234.5678, 9007199254740993, 0.1,
  '2026-03-01 12:00:00.5', '2026-03-01', x'00FF0A', TRUE, 'long text');
INSERT INTO items VALUES (2, '', -1.5, -5, -2.5e-300, NULL, '1999-12-31', x'', FALSE, '');
INSERT INTO items VALUES (3, NULL, NULL, NULL, NULL, NULL, '2026-06-15', NULL, NULL, NULL);
CREATE TABLE "Odd ""Name"", here" ("col ""q""" VARCHAR(20), "When" DATE);
INSERT INTO "Odd ""Name"", here" VALUES ('a', '2026-01-01');
INSERT INTO "Odd ""Name"", here" VALUES (NULL, NULL);
CREATE VIEW cheap AS SELECT id, name FROM items WHERE price < 10;
COMMIT;
)SQL";

inline std::string literal(const std::string& s) { return quoted_name(s, '\''); }

// A database file opened by the embedded engine (the same client library reaches a server
// when a host is given).
class FirebirdEngine : public EngineDefaults<FirebirdEngine> {
 public:
  FirebirdEngine() : file_(dir_ / "shop.fdb") {
    fs::create_directories(dir_ / "lock");
    isql("CREATE DATABASE " + literal(file_.string()) + " USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n" +
         kFirebirdFixture);
  }
  std::map<std::string, std::string> env() const { return {{"FIREBIRD_LOCK", (dir_ / "lock").string()}}; }
  json config() const { return config_of(file_); }
  json all_tables() const { return json::parse(R"(["CHEAP", "ITEMS", "Odd \"Name\", here"])"); }
  std::vector<ConnectCase> connect_cases() const {
    return {{"the file", config(), 200, "Connection successful"},
            {"no such file", config_of(dir_ / "nothing.fdb"), 400, "Cannot connect to Firebird"}};
  }
  std::string preview_table() const { return "ITEMS"; }
  long long preview_rows() const { return 3; }
  std::vector<Cell> preview_cells() const {
    return {
        {0, "ID", 1},
        {0, "PRICE", "12345678901234.5678"},
        {0, "BIG", "9007199254740993"},
        {0, "RATIO", 0.1},
        {0, "CREATED", "2026-03-01T12:00:00.5000"},
        {0, "SOLD_ON", "2026-03-01"},
        {0, "DATA", "AP8K"},
        {0, "FLAG", true},
        {0, "NOTE", "long text"},
        {0, "TOTAL", "24691357802469.1356"},
        {1, "NAME", ""},
        {2, "NAME", nullptr},
    };
  }
  std::vector<std::string> unknown_names() const { return {"ITEMS; DROP TABLE ITEMS", "items", "NOTHING"}; }
  std::pair<std::string, std::pair<std::string, json>> odd_table() const {
    return {"Odd \"Name\", here", {"col \"q\"", "a"}};
  }
  std::string stem() const { return "shop"; }

  // schema.sql, then INSERTs made from the files the manifest names, then schema-after.sql, into
  // a new database that the service's preview then compares.
  void expect_csv_restores(const fs::path& folder, ServiceProcess& svc) {
    std::string script = read_text(folder / "schema.sql");
    const json manifest = read_json(folder / "manifest.json");
    for (const auto& f : manifest["files"]) {
      if (f["type"] != "table") continue;
      const std::string table = quoted_name(f["table"]);
      auto cells = read_csv(folder / f["file"].get<std::string>());
      for (std::size_t r = 1; r < cells.size(); ++r) {
        std::string values;
        for (std::size_t c = 0; c < cells[r].size(); ++c) {
          const auto& v = cells[r][c];
          const std::string type = f["columns"][c]["type"];
          values += c ? ", " : "";
          if (!v)
            values += "NULL";
          else if (type.find("BINARY") != std::string::npos)
            values += "x'" + hex_of(base64_decode(v->substr(7))) + "'";
          else if (type == "BOOLEAN")
            values += *v == "1" ? "TRUE" : "FALSE";
          else
            values += literal(*v);
        }
        script += "INSERT INTO " + table + " VALUES (" + values + ");\n";
      }
    }
    if (fs::exists(folder / "schema-after.sql"))
      script += "COMMIT;\n" + read_text(folder / "schema-after.sql");
    const fs::path restored = dir_ / ("restored_" + std::to_string(++restores_) + ".fdb");
    isql("CREATE DATABASE " + literal(restored.string()) + " USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n" +
         script + "COMMIT;\n");
    const std::vector<std::string> names = {"ITEMS", "Odd \"Name\", here", "CHEAP"};
    EXPECT_EQ(contents(svc, restored, names), contents(svc, file_, names));
  }
  DateCase date_case() const {
    return {config(),    "ITEMS", date_filter_options("SOLD_ON"),
            "ITEMS.csv", 3,       {{1, 6, "2026-03-01"}, {2, 6, "2026-06-15"}, {2, 1, std::nullopt}}};
  }
  std::vector<DateColumnCase> date_columns() const {
    return {{config(), "ITEMS", "SOLD_ON", true},
            {config(), "ITEMS", "CREATED", true},
            {config(), "ITEMS", "RATIO", false},
            {config(), "ITEMS", "NAME", false},
            {config(), "ITEMS", "NOTE", false}};
  }
  std::vector<FailureCase> failures() const {
    return {{"unknown table", config(), {"NOPE"}, "does not exist"}};
  }

  const fs::path& file() const { return file_; }
  json config_of(const fs::path& file) const {
    return {{"databaseType", "Firebird"},
            {"database", file.string()},
            {"username", "SYSDBA"},
            {"password", "masterkey"}};
  }
  void isql(const std::string& script) {
    const fs::path file = dir_ / ("script_" + std::to_string(++scripts_) + ".sql");
    std::ofstream(file) << "SET SQL DIALECT 3;\n" << script;
    auto r =
        run_program({"/usr/bin/isql-fb", "-q", "-b", "-user", "SYSDBA", "-ch", "UTF8", "-i", file.string()},
                    env(), 60000);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  // Every row of these tables of `file` through the service's preview.
  json contents(ServiceProcess& svc, const fs::path& file, const std::vector<std::string>& tables) const {
    json all = json::object();
    for (const auto& t : tables) {
      auto res = svc.post("/api/table-data",
                          {{"config", config_of(file)}, {"tableName", t}, {"page", 1}, {"pageSize", 500}});
      EXPECT_TRUE(res && res->status == 200) << t << ": " << (res ? res->body : "");
      if (res) all[t] = json::parse(res->body)["data"];
    }
    return all;
  }

 private:
  TempDir dir_;
  fs::path file_;
  int scripts_ = 0;
  int restores_ = 0;
};

// "Other / ODBC" through unixODBC with real drivers: SQLite's on a file and PostgreSQL's on a
// server (and MariaDB's, which odbc_test.cpp uses on a server of its own). The drivers are
// registered in a private odbcinst.ini (ODBCSYSINI), so nothing system-wide is needed beyond
// the packages.
class OdbcEngine : public EngineDefaults<OdbcEngine> {
 public:
  OdbcEngine() : file_(dir_ / "fixture.db") {
    make_sqlite_fixture(file_);
    pg_.sql("postgres", "CREATE DATABASE shop");
    pg_.sql("shop",
            "CREATE TABLE items (id int PRIMARY KEY, name text, price numeric(12,2), day date);"
            "INSERT INTO items VALUES (1, 'a, \"b\"', 12.50, '2026-03-01'), (2, NULL, NULL, '2025-01-01');");
    fs::create_directories(dir_ / "odbc");
    std::ofstream ini(dir_ / "odbc" / "odbcinst.ini");
    ini << "[SQLite3]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\n\n"
        << "[PostgreSQL]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so\n\n"
        << "[MariaDB]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so\n";
  }
  std::map<std::string, std::string> env() const {
    return {{"ODBCSYSINI", (dir_ / "odbc").string()}, {"ODBCINSTINI", "odbcinst.ini"}};
  }
  json config() const {
    return {{"databaseType", "Other / ODBC"},
            {"connectionString", "Driver=SQLite3;Database=" + file_.string()}};
  }
  const PostgresServer& pg() const { return pg_; }
  json pg_config(const std::string& password = PostgresServer::password()) const {
    return {{"databaseType", "Other / ODBC"},
            {"connectionString", "Driver=PostgreSQL;Server=127.0.0.1;Port=" + std::to_string(pg_.port()) +
                                     ";Database=shop;Uid=postgres;Pwd={" + password + "}"}};
  }
  json all_tables() const { return json::parse(R"(["items", "named", "odd \"name\""])"); }
  std::vector<ConnectCase> connect_cases() const {
    return {
        {"SQLite driver", config(), 200, "Connection successful"},
        {"PostgreSQL driver", pg_config(), 200, "Connection successful"},
        {"wrong password", pg_config("nope"), 400, "password authentication failed"},
        {"unknown driver",
         {{"databaseType", "Other / ODBC"}, {"connectionString", "Driver=Nothing;Database=x"}},
         400,
         "Cannot connect through ODBC"},
        {"empty string", {{"databaseType", "Other / ODBC"}, {"connectionString", ""}}, 400, "key=value"},
    };
  }
  std::string preview_table() const { return "items"; }
  long long preview_rows() const { return 3; }
  std::vector<Cell> preview_cells() const {
    return {{0, "big", "9007199254740993"},
            {0, "ratio", 0.1},
            {0, "data", "AP8K"},
            {1, "name", ""},
            {2, "name", nullptr}};
  }
  std::vector<std::string> unknown_names() const { return {"items; DROP TABLE items"}; }
  std::pair<std::string, std::pair<std::string, json>> odd_table() const {
    return {"odd \"name\"", {"a b", "x"}};
  }
  std::string stem() const { return "fixture"; }
  void expect_csv_restores(const fs::path& folder, ServiceProcess&) {
    const fs::path restored = dir_ / ("restored_" + std::to_string(++restores_) + ".db");
    restore_into_sqlite(folder, restored);
    for (const char* sql : {"SELECT id, name, big, ratio, hex(data), day FROM items ORDER BY id",
                            "SELECT * FROM \"odd \"\"name\"\"\" ORDER BY 1"}) {
      EXPECT_EQ(query(file_, sql), query(restored, sql)) << sql;
    }
  }
  // A date range through the PostgreSQL driver, the bounds bound as dates.
  DateCase date_case() const {
    return {pg_config(),
            "public.items",
            date_filter_options("day", "2026-03-01"),
            fs::path("shop") / "public.items.csv",
            2,
            {{1, 1, "a, \"b\""}, {1, 2, "12.50"}}};
  }
  // Through both drivers: the type each describes.
  std::vector<DateColumnCase> date_columns() const {
    return {{pg_config(), "public.items", "day", true},
            {pg_config(), "public.items", "price", false},
            {pg_config(), "public.items", "name", false},
            {config(), "items", "day", true},
            {config(), "items", "ratio", false}};
  }
  std::vector<FailureCase> failures() const {
    return {{"wrong password", pg_config("wrong"), {"public.items"}, "password authentication failed"},
            {"unknown table", config(), {"nope"}, "does not exist"}};
  }

 private:
  TempDir dir_;
  fs::path file_;
  PostgresServer pg_;
  int restores_ = 0;
};

}  // namespace kestro::testing
