// What only "Other / ODBC" does, through unixODBC with real drivers: SQLite's on a file and
// PostgreSQL's and MariaDB's on servers the suite starts (registered in a private odbcinst.ini
// through ODBCSYSINI): a driver's own catalogues and an engine's inner tables and partitions left out
// of the list, every CSV backup restored by the README's procedure into a fresh database of
// the engine behind the driver with its columns, keys, indexes and every value exact, no
// native backup, and a schedule named after the database its connection string reaches.
// What every engine does is in engine_conformance_test.cpp.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>

#include "engine_fixtures.hpp"

namespace {

using namespace kestro::testing;

// What the drivers get wrong most easily: names with dots, integers beyond 2^53 and at the
// ends of 64 bits, reals that need 17 digits, text with a NUL, decimals, money, generated
// columns, keys and indexes, and the engine's own tables (SQLite's sequence and statistics
// tables and a full-text table's inner tables; PostgreSQL's partitions).
constexpr const char* kSqliteFidelity = R"SQL(
CREATE TABLE iris ("Sepal.Length" REAL NOT NULL, "Sepal.Width" REAL, "Species" TEXT);
INSERT INTO iris VALUES (5.1, 3.5, 'setosa'), (0.1 + 0.2, NULL, 'vir"ginica'), (1e300, -0.5, '');
CREATE TABLE nums (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  big INTEGER,
  loose,
  txt TEXT,
  amount NUMERIC(12,2),
  half INTEGER GENERATED ALWAYS AS (big / 2) VIRTUAL,
  label TEXT AS (txt || '!') STORED,
  code VARCHAR(8) UNIQUE
);
INSERT INTO nums (big, loose, txt, amount, code) VALUES
  (9007199254740993, 9223372036854775807, 'a' || char(0) || 'b', 12.34, 'x1'),
  (-9223372036854775808, 'text', '', 9007199254740993, 'x2'),
  (NULL, x'00ff', NULL, NULL, NULL),
  (5, 2.5, 'five', 1e999, 'x4');
CREATE INDEX nums_big ON nums (big DESC, txt);
CREATE TABLE pair (a TEXT NOT NULL, b INTEGER NOT NULL, PRIMARY KEY (a, b));
INSERT INTO pair VALUES ('x', 1), ('x', 2);
CREATE VIRTUAL TABLE docs USING fts5(body);
INSERT INTO docs VALUES ('hello world'), ('second');
ANALYZE;
)SQL";

constexpr const char* kPostgresFidelity = R"SQL(
CREATE SCHEMA "s.x";
CREATE TABLE measures (
  "Sepal.Length" double precision NOT NULL,
  big bigint,
  amount numeric,
  exact numeric(30,10),
  price money,
  word varchar(20),
  flag boolean,
  raw bytea,
  at timestamptz,
  tags int[],
  half bigint GENERATED ALWAYS AS (big / 2) STORED,
  id int PRIMARY KEY
);
INSERT INTO measures ("Sepal.Length", big, amount, exact, price, word, flag, raw, at, tags, id) VALUES
  (0.1 + 0.2, 9007199254740993, 1234567890.123456789012345, 1.5, 12.34, 'abc', true, '\x00ff0a',
   '2026-01-01 10:00:00.123456+02', '{1,2}', 1),
  (1e300, -9223372036854775808, 'NaN', NULL, -0.5, '', false, '\x', NULL, '{}', 2),
  ('Infinity', 9223372036854775807, 0.000000000000000000001, 99999999999999999999.9999999999, NULL,
   NULL, NULL, NULL, '1999-12-31 23:59:59+00', NULL, 3);
CREATE INDEX measures_big ON measures (big DESC, word);
CREATE TABLE "s.x"."a.b" (x int NOT NULL, y text UNIQUE);
INSERT INTO "s.x"."a.b" VALUES (1, 'one'), (2, NULL);
CREATE TABLE events (k int, d date NOT NULL) PARTITION BY RANGE (d);
CREATE TABLE events_2026 PARTITION OF events FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
CREATE TABLE events_old PARTITION OF events FOR VALUES FROM ('2000-01-01') TO ('2026-01-01');
INSERT INTO events VALUES (1, '2026-03-01'), (2, '2020-01-01');
CREATE TABLE parent (a int);
CREATE TABLE child (b int) INHERITS (parent);
INSERT INTO parent VALUES (1);
INSERT INTO child VALUES (2, 3);
)SQL";

// The engine behind a driver: its fixture, the README's restore procedure into a fresh
// database of it, and listings of a table's objects and rows to compare two databases by.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual json config() const = 0;
  virtual json tables(bool subset) const = 0;
  // The fixture's database and a fresh empty one, by the names the listings take.
  virtual std::string source() const = 0;
  virtual std::string fresh() = 0;
  // Runs a schema file of a backup on `db`.
  virtual void run_schema(const std::string& db, const fs::path& file) = 0;
  // Loads every table file of the backup in `folder` into `db`.
  virtual void load_rows(const std::string& db, const fs::path& folder) = 0;
  // The columns (names, types, NOT NULL, generated), primary key and indexes of `table`.
  virtual std::vector<std::string> objects(const std::string& db, const std::string& table) = 0;
  // Every row of `table`, each value with its type.
  virtual std::vector<std::string> rows(const std::string& db, const std::string& table) = 0;
  // The user's tables of `db` by their listed names.
  virtual std::vector<std::string> tables_of(const std::string& db) = 0;

  // The README's procedure: the steps of the manifest's restoreOrder, schema.sql, the
  // rows, schema-after.sql, each where the backup has it.
  void restore(const std::string& db, const fs::path& folder) {
    const json manifest = read_json(folder / "manifest.json");
    for (const auto& step : manifest["restoreOrder"]) {
      if (step == "files") {
        load_rows(db, folder);
      } else {
        run_schema(db, folder / step.get<std::string>());
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

class SqliteBackend : public Backend {
 public:
  SqliteBackend() : file_(dir_ / "fidelity.db") {
    auto r = run_program({"/usr/bin/sqlite3", file_.string(), kSqliteFidelity});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  json config() const override {
    return {{"databaseType", "Other / ODBC"},
            {"connectionString", "Driver=SQLite3;Database=" + file_.string()}};
  }
  json tables(bool subset) const override {
    return subset ? json{"iris", "nums"} : json{"docs", "iris", "nums", "pair"};
  }
  std::string source() const override { return file_.string(); }
  std::string fresh() override {
    return (dir_ / ("restored_" + std::to_string(++restores_) + ".db")).string();
  }
  void run_schema(const std::string& db, const fs::path& file) override {
    auto r = run_program({"/usr/bin/sqlite3", "-bail", db, ".read " + quoted_name(file.string())});
    ASSERT_EQ(r.code, 0) << file << ": " << r.out << r.err;
  }
  // Each cell bound by its kind: a quoted field as text, an unquoted integer as an integer,
  // another unquoted number as a real, base64: as a blob, an unquoted empty field as NULL.
  void load_rows(const std::string& db, const fs::path& folder) override {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
    const json manifest = read_json(folder / "manifest.json");
    for (const auto& f : manifest["files"]) {
      if (f["type"] != "table") continue;
      const auto cells = read_csv_fields(folder / f["file"].get<std::string>());
      ASSERT_FALSE(cells.empty());
      std::string list, marks;
      for (const auto& h : cells[0]) {
        list += (list.empty() ? "" : ", ") + quoted_name(h.text);
        marks += marks.empty() ? "?" : ", ?";
      }
      const std::string sql =
          "INSERT INTO " + quoted_name(f["table"]) + " (" + list + ") VALUES (" + marks + ")";
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
      for (std::size_t r = 1; r < cells.size(); ++r) {
        for (std::size_t i = 0; i < cells[r].size(); ++i) {
          const CsvField& v = cells[r][i];
          const int at = static_cast<int>(i + 1);
          if (v.quoted) {
            sqlite3_bind_text(st, at, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
          } else if (v.text.empty()) {
            sqlite3_bind_null(st, at);
          } else if (v.text.rfind("base64:", 0) == 0) {
            const std::string bytes = base64_decode(v.text.substr(7));
            sqlite3_bind_blob(st, at, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
          } else if (v.text.find_first_not_of("-0123456789") == std::string::npos) {
            sqlite3_bind_int64(st, at, std::stoll(v.text));
          } else {
            sqlite3_bind_double(st, at,
                                v.text == "Inf"    ? HUGE_VAL
                                : v.text == "-Inf" ? -HUGE_VAL
                                                   : std::stod(v.text));
          }
        }
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(c);
        sqlite3_reset(st);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(c);
  }
  std::vector<std::string> objects(const std::string& db, const std::string& table) override {
    const std::string t = quoted_name(table, '\'');
    std::vector<std::string> out;
    for (const std::string& sql :
         {"SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk || ' ' || hidden FROM "
          "pragma_table_xinfo(" +
              t + ") ORDER BY cid",
          "SELECT l.\"unique\" || ' ' || group_concat(x.name || ' ' || x.\"desc\", ', ') FROM "
          "pragma_index_list(" +
              t + ") l JOIN pragma_index_xinfo(l.name) x ON x.key = 1 GROUP BY l.name ORDER BY 1"}) {
      for (const auto& row : query(db, sql))
        out.push_back(row.at(0).value_or("NULL"));
    }
    return out;
  }
  std::vector<std::string> rows(const std::string& db, const std::string& table) override {
    std::string list;
    for (const auto& row :
         query(db, "SELECT name FROM pragma_table_xinfo(" + quoted_name(table, '\'') + ")")) {
      const std::string c = quoted_name(*row.at(0));
      list += (list.empty() ? "" : " || ' | ' || ") + std::string("typeof(") + c +
              ") || ':' || CASE typeof(" + c + ") WHEN 'real' THEN printf('%!.17g', " + c +
              ") ELSE coalesce(hex(" + c + "), '') END";
    }
    std::vector<std::string> out;
    for (const auto& row : query(db, "SELECT " + list + " FROM " + quoted_name(table) + " ORDER BY rowid"))
      out.push_back(row.at(0).value_or("NULL"));
    return out;
  }
  std::vector<std::string> tables_of(const std::string& db) override {
    std::vector<std::string> out;
    for (const auto& row : query(db,
                                 "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type IN "
                                 "('table', 'virtual') AND name NOT LIKE 'sqlite%' ORDER BY name"))
      out.push_back(*row.at(0));
    return out;
  }

 private:
  TempDir dir_;
  fs::path file_;
  int restores_ = 0;
};

class PostgresBackend : public Backend {
 public:
  explicit PostgresBackend(const PostgresServer& pg) : pg_(pg) {
    pg_.sql("postgres", "CREATE DATABASE fidelity");
    pg_.sql("fidelity", kPostgresFidelity);
  }
  json config() const override {
    return {
        {"databaseType", "Other / ODBC"},
        {"connectionString", "Driver=PostgreSQL;Server=127.0.0.1;Port=" + std::to_string(pg_.port()) +
                                 ";Database=fidelity;Uid=postgres;Pwd={" + PostgresServer::password() + "}"}};
  }
  json tables(bool subset) const override {
    return subset ? json{"public.events", "public.measures", "s.x.a.b"}
                  : json{"public.child", "public.events", "public.measures", "public.parent", "s.x.a.b"};
  }
  std::string source() const override { return "fidelity"; }
  std::string fresh() override {
    const std::string name = "fidelity_restored_" + std::to_string(++restores_);
    pg_.sql("postgres", "CREATE DATABASE " + name);
    return name;
  }
  void run_schema(const std::string& db, const fs::path& file) override { psql(db, file); }
  // Each file through a staging table of texts, then cast to its column's type by the
  // manifest (binary from its base64).
  void load_rows(const std::string& db, const fs::path& folder) override {
    const json manifest = read_json(folder / "manifest.json");
    for (const auto& f : manifest["files"]) {
      if (f["type"] != "table") continue;
      std::string staged, list, casts;
      for (const auto& c : f["columns"]) {
        const std::string col = quoted_name(c["name"]);
        const std::string type = c["type"];
        staged += (staged.empty() ? "" : ", ") + col + " text";
        list += (list.empty() ? "" : ", ") + col;
        casts += (casts.empty() ? "" : ", ") +
                 (type == "bytea" ? "decode(substr(" + col + ", 8), 'base64')" : col + "::" + type);
      }
      std::string csv;
      for (char ch : (folder / f["file"].get<std::string>()).string())
        csv += ch == '\'' ? std::string("''") : std::string(1, ch);
      const fs::path script = dir_ / ("load_" + std::to_string(++loads_) + ".sql");
      std::ofstream(script) << "CREATE TEMP TABLE staged (" << staged << ");\n\\copy staged FROM '" << csv
                            << "' WITH (FORMAT csv, HEADER true)\nINSERT INTO " << sql_name(f["table"])
                            << " (" << list << ") SELECT " << casts << " FROM staged;\nDROP TABLE staged;\n";
      psql(db, script);
    }
  }
  std::vector<std::string> objects(const std::string& db, const std::string& table) override {
    const std::string oid = "'" + sql_name(table) + "'::regclass";
    std::vector<std::string> out;
    for (const std::string& sql :
         {"SELECT a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || ' ' || a.attnotnull || ' ' || "
          "a.attgenerated::text || ' ' || coalesce(pg_get_expr(d.adbin, d.adrelid), '') FROM pg_attribute a "
          "LEFT "
          "JOIN "
          "pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = " +
              oid + " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
          "SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE contype = 'p' AND conrelid = " + oid,
          "SELECT i.indisunique || ' ' || array_to_string(ARRAY(SELECT pg_get_indexdef(i.indexrelid, k, "
          "true) || "
          "' ' || (i.indoption[k - 1] & 1) FROM generate_series(1, i.indnatts) k ORDER BY k), ', ') FROM "
          "pg_index "
          "i WHERE i.indrelid = " +
              oid + " ORDER BY 1"}) {
      for (const auto& row : pg_.sql(db, sql))
        out.push_back(row.at(0).value_or("NULL"));
    }
    return out;
  }
  std::vector<std::string> rows(const std::string& db, const std::string& table) override {
    // A parent's own rows; a partitioned table's are its partitions'.
    const std::string only =
        *pg_.sql(db, "SELECT CASE relkind WHEN 'p' THEN '' ELSE 'ONLY ' END FROM pg_class WHERE oid = '" +
                         sql_name(table) + "'::regclass")
             .at(0)
             .at(0);
    std::vector<std::string> out;
    for (const auto& row : pg_.sql(db, "SELECT t::text FROM " + only + sql_name(table) + " t ORDER BY 1"))
      out.push_back(row.at(0).value_or("NULL"));
    return out;
  }
  std::vector<std::string> tables_of(const std::string& db) override {
    std::vector<std::string> out;
    for (const auto& row :
         pg_.sql(db,
                 "SELECT n.nspname || '.' || c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
                 "c.relnamespace WHERE c.relkind IN ('r', 'p') AND NOT c.relispartition AND n.nspname NOT IN "
                 "('pg_catalog', 'information_schema', 'pg_toast') ORDER BY 1"))
      out.push_back(*row.at(0));
    return out;
  }

 private:
  // The fixture's tables by their listed names.
  static std::string sql_name(const std::string& listed) {
    return listed == "s.x.a.b" ? R"("s.x"."a.b")" : listed;
  }
  void psql(const std::string& db, const fs::path& file) {
    auto r = run_program({pg_.bin("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                          std::to_string(pg_.port()), "-U", "postgres", "-d", db, "-f", file.string()},
                         {{"PGPASSWORD", PostgresServer::password()}, {"PGCLIENTENCODING", "UTF8"}}, 60000);
    ASSERT_EQ(r.code, 0) << file << ": " << r.err;
  }

  const PostgresServer& pg_;
  TempDir dir_;
  int restores_ = 0;
  int loads_ = 0;
};

constexpr const char* kMariadbFidelity = R"SQL(
CREATE TABLE measures (
  `Sepal.Length` double NOT NULL,
  big bigint,
  ub bigint unsigned,
  amount decimal(30,10),
  ratio float,
  word varchar(20),
  txt text,
  raw blob,
  flag bit(1),
  at datetime(6),
  ts timestamp NULL,
  half bigint AS (big DIV 2) PERSISTENT,
  label varchar(30) AS (CONCAT(word, '!')) VIRTUAL,
  id int PRIMARY KEY,
  UNIQUE KEY word_key (word),
  KEY big_desc (big DESC, word),
  KEY txt_prefix (txt(5))
);
INSERT INTO measures (`Sepal.Length`, big, ub, amount, ratio, word, txt, raw, flag, at, ts, id) VALUES
  (0.1e0 + 0.2e0, 9007199254740993, 18446744073709551615, 1234567890.1234567891, 16777217, 'abc',
   CONCAT('a', CHAR(0), 'b'), X'00ff0a', b'1', '2026-01-01 10:00:00.123456', '2026-01-01 10:00:00', 1),
  (1e300, -9223372036854775808, 0, NULL, 0.1, '', '', X'', b'0', NULL, NULL, 2),
  (-0.5, 9223372036854775807, NULL, -0.0000000001, NULL, NULL, 'tab\there', NULL, NULL,
   '1999-12-31 23:59:59', '1999-12-31 23:59:59', 3);
CREATE TABLE `odd.name` (x int NOT NULL, y varchar(10));
INSERT INTO `odd.name` VALUES (1, 'one'), (2, NULL);
)SQL";

class MariadbBackend : public Backend {
 public:
  explicit MariadbBackend(const MariadbServer& db) : db_(db) {
    // Another database with a table of the same name, which nothing of the backup may take for its own.
    db_.sql("",
            "CREATE DATABASE fidelity; CREATE DATABASE other; CREATE TABLE other.elsewhere (id int); "
            "CREATE TABLE other.measures (nope int PRIMARY KEY, KEY nope_key (nope))");
    db_.sql("fidelity", kMariadbFidelity);
  }
  json config() const override {
    return {
        {"databaseType", "Other / ODBC"},
        {"connectionString", "Driver=MariaDB;Server=127.0.0.1;Port=" + std::to_string(db_.port()) +
                                 ";Database=fidelity;Uid=kestro;Pwd={" + MariadbServer::password() + "}"}};
  }
  // Neither the other database's tables nor the server's own.
  json tables(bool subset) const override { return subset ? json{"measures"} : json{"measures", "odd.name"}; }
  std::string source() const override { return "fidelity"; }
  std::string fresh() override {
    const std::string name = "fidelity_restored_" + std::to_string(++restores_);
    db_.sql("", "CREATE DATABASE " + name);
    return name;
  }
  void run_schema(const std::string& db, const fs::path& file) override { db_.sql(db, read_text(file)); }
  // Each row as an INSERT in UTC: a quoted field as a text, base64: through FROM_BASE64, an
  // unquoted empty field as NULL, any other as it stands.
  void load_rows(const std::string& db, const fs::path& folder) override {
    const json manifest = read_json(folder / "manifest.json");
    std::string script = "SET time_zone = '+00:00';\n";
    for (const auto& f : manifest["files"]) {
      if (f["type"] != "table") continue;
      const auto cells = read_csv_fields(folder / f["file"].get<std::string>());
      ASSERT_FALSE(cells.empty());
      std::string list;
      for (const auto& h : cells[0])
        list += (list.empty() ? "" : ", ") + quoted_name(h.text, '`');
      for (std::size_t r = 1; r < cells.size(); ++r) {
        std::string values;
        for (const auto& v : cells[r]) {
          values += values.empty() ? "" : ", ";
          if (v.quoted) {
            values += literal(v.text);
          } else if (v.text.empty()) {
            values += "NULL";
          } else if (v.text.rfind("base64:", 0) == 0) {
            values += "FROM_BASE64(" + literal(v.text.substr(7)) + ")";
          } else {
            values += v.text;
          }
        }
        script +=
            "INSERT INTO " + quoted_name(f["table"], '`') + " (" + list + ") VALUES (" + values + ");\n";
      }
    }
    db_.sql(db, script);
  }
  std::vector<std::string> objects(const std::string& db, const std::string& table) override {
    const std::string where = "WHERE TABLE_SCHEMA = '" + db + "' AND TABLE_NAME = '" + table + "'";
    std::vector<std::string> out;
    for (const std::string& sql :
         {"SELECT CONCAT_WS(' ', COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, EXTRA, IFNULL(GENERATION_EXPRESSION, "
          "'')) "
          "FROM information_schema.COLUMNS " +
              where + " ORDER BY ORDINAL_POSITION",
          "SELECT CONCAT_WS(' ', INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME, IFNULL(SUB_PART, ''), "
          "IFNULL(COLLATION, ''), INDEX_TYPE) FROM information_schema.STATISTICS " +
              where + " ORDER BY INDEX_NAME, SEQ_IN_INDEX"}) {
      for (const auto& row : db_.sql(db, sql))
        out.push_back(row.at(0));
    }
    return out;
  }
  // Each value's bytes: a number's or a time's as its text, a FLOAT's as a double's.
  std::vector<std::string> rows(const std::string& db, const std::string& table) override {
    std::string list;
    for (const auto& c : db_.sql(db,
                                 "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE "
                                 "TABLE_SCHEMA = '" +
                                     db + "' AND TABLE_NAME = '" + table + "' ORDER BY ORDINAL_POSITION")) {
      const std::string col = quoted_name(c.at(0), '`');
      const std::string& type = c.at(1);
      const bool bytes = type.find("char") != std::string::npos || type.find("text") != std::string::npos ||
                         type.find("blob") != std::string::npos || type.find("binary") != std::string::npos;
      const std::string value = type == "float" ? "CAST(" + col + " AS DOUBLE)"
                                : type == "bit" ? col + " + 0"
                                                : col;
      list += (list.empty() ? "" : ", ") + std::string("IFNULL(HEX(") +
              (bytes ? value : "CAST(" + value + " AS CHAR)") + "), 'NULL')";
    }
    std::vector<std::string> out;
    for (const auto& row : db_.sql(
             db, "SELECT CONCAT_WS('|', " + list + ") AS r FROM " + quoted_name(table, '`') + " ORDER BY r"))
      out.push_back(row.at(0));
    return out;
  }
  std::vector<std::string> tables_of(const std::string& db) override {
    std::vector<std::string> out;
    for (const auto& row :
         db_.sql(db, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db +
                         "' AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME"))
      out.push_back(row.at(0));
    return out;
  }

 private:
  static std::string literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\0') {
        out += "\\0";
      } else if (c == '\\' || c == '\'') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += c;
      }
    }
    return out + "'";
  }

  const MariadbServer& db_;
  int restores_ = 0;
};

class OdbcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = new OdbcEngine();
    sqlite_ = new SqliteBackend();
    postgres_ = new PostgresBackend(engine_->pg());
    mariadb_server_ = new MariadbServer();
    mariadb_ = new MariadbBackend(*mariadb_server_);
  }
  static void TearDownTestSuite() {
    delete mariadb_;
    delete mariadb_server_;
    delete sqlite_;
    delete postgres_;
    delete engine_;
    mariadb_ = nullptr;
    mariadb_server_ = nullptr;
    sqlite_ = nullptr;
    postgres_ = nullptr;
    engine_ = nullptr;
  }

  static OdbcEngine* engine_;
  static SqliteBackend* sqlite_;
  static PostgresBackend* postgres_;
  static MariadbServer* mariadb_server_;
  static MariadbBackend* mariadb_;
  TempDir dir_;
};

OdbcEngine* OdbcTest::engine_ = nullptr;
SqliteBackend* OdbcTest::sqlite_ = nullptr;
PostgresBackend* OdbcTest::postgres_ = nullptr;
MariadbServer* OdbcTest::mariadb_server_ = nullptr;
MariadbBackend* OdbcTest::mariadb_ = nullptr;

TEST_F(OdbcTest, TheListLeavesOutTheDriversOwnCatalogues) {
  ServiceProcess svc(dir_.path(), engine_->env());
  auto pg_tables = svc.post("/api/tables", engine_->pg_config());
  ASSERT_TRUE(pg_tables);
  EXPECT_EQ(json::parse(pg_tables->body), json::parse(R"(["public.items"])"));
  // Nor an engine's own tables, a virtual table's inner tables or a partitioned table's
  // partitions (an inheritance child is a table of its own), nor, where the driver's
  // catalogues are the server's databases, the tables of the others and the server's own.
  for (Backend* b : std::initializer_list<Backend*>{sqlite_, postgres_, mariadb_}) {
    const json config = b->config();
    const json tables = b->tables(false);
    auto listed = svc.post("/api/tables", config);
    ASSERT_TRUE(listed);
    EXPECT_EQ(json::parse(listed->body), tables) << config.dump();
  }
}

// Every CSV backup restores by the README's procedure into a fresh database of the engine
// behind the driver: the chosen tables and no other, each with its columns (names whole,
// types with their lengths and precisions, NOT NULL, generated ones computed again), primary
// key and indexes, and with the schema its rows value for value and type for type. A
// data-only backup goes into the tables a schema-only backup of the same choice makes.
TEST_F(OdbcTest, EveryCsvBackupRestoresIntoAFreshDatabaseOfItsEngine) {
  ServiceProcess svc(dir_.path(), engine_->env());
  int run = 0;
  auto backup = [&](Backend& b, const std::string& mode, bool subset) -> fs::path {
    const fs::path out = dir_ / ("run_" + std::to_string(++run));
    auto events = run_streamed(
        svc, engine_backup_request(b.config(), out, {{"appendTimestamp", false}, {"backupMode", mode}},
                                   b.tables(subset)));
    EXPECT_FALSE(events.empty());
    if (events.empty()) return {};
    EXPECT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
    return out / "fidelity";
  };
  for (Backend* b : std::initializer_list<Backend*>{sqlite_, postgres_, mariadb_}) {
    for (const std::string mode : {"schema", "data", "both"}) {
      for (const bool subset : {false, true}) {
        SCOPED_TRACE(b->config()["connectionString"].get<std::string>() + " " + mode +
                     (subset ? " subset" : " all"));
        const fs::path folder = backup(*b, mode, subset);
        ASSERT_FALSE(folder.empty());
        const std::string db = b->fresh();
        if (mode == "data") {
          // A data-only backup holds no schema: its tables come from a schema-only one.
          const fs::path schema = backup(*b, "schema", subset);
          ASSERT_FALSE(schema.empty());
          const json order = read_json(folder / "manifest.json")["restoreOrder"];
          EXPECT_EQ(order, json::parse(R"(["files"])"));
          b->run_schema(db, schema / "schema.sql");
          b->restore(db, folder);
          if (fs::exists(schema / "schema-after.sql")) b->run_schema(db, schema / "schema-after.sql");
        } else {
          b->restore(db, folder);
        }
        ASSERT_FALSE(HasFatalFailure());
        std::vector<std::string> chosen;
        for (const auto& t : b->tables(subset))
          chosen.push_back(t);
        EXPECT_EQ(b->tables_of(db), chosen);
        for (const auto& table : chosen) {
          SCOPED_TRACE(table);
          EXPECT_EQ(b->objects(db, table), b->objects(b->source(), table));
          if (mode == "schema") {
            EXPECT_TRUE(b->rows(db, table).empty());
          } else {
            EXPECT_EQ(b->rows(db, table), b->rows(b->source(), table));
          }
        }
      }
    }
  }
}

TEST_F(OdbcTest, NativeBackupsAreRefused) {
  ServiceProcess svc(dir_.path(), engine_->env());
  auto events = run_streamed(svc, engine_backup_request(engine_->config(), dir_ / "native",
                                                        {{"exportFormat", "native"}}, {"items"}));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().value("isError", false));
  EXPECT_NE(events.back().value("status", "").find("no native backup"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "native"));
}

// A connection string alone names no database; the schedule is named after the one it reaches,
// so the Control Center can list and remove it by that name.
TEST_F(OdbcTest, AScheduleOfAConnectionStringIsNamedAfterItsDatabase) {
  ServiceProcess svc(dir_.path(), engine_->env());
  json request =
      engine_backup_request(engine_->pg_config(), dir_ / "out",
                            {{"schedule", {{"type", "daily"}, {"time", "06:15"}}}}, {"public.items"});
  auto saved = svc.post("/api/schedule", request);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto list = svc.get("/api/schedules");
  ASSERT_TRUE(list);
  const json entries = json::parse(list->body);
  ASSERT_EQ(entries.size(), 1u) << list->body;
  EXPECT_EQ(entries[0]["config"]["database"], "shop");
  EXPECT_EQ(entries[0]["config"]["connectionString"], request["config"]["connectionString"]);
  auto removed = svc.del("/api/schedules/shop");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body).size(), 0u);

  // One that reaches nothing is refused with the reason, and nothing is saved.
  auto refused =
      svc.post("/api/schedule", engine_backup_request(engine_->pg_config("wrong"), dir_ / "out",
                                                      {{"schedule", {{"type", "daily"}, {"time", "06:15"}}}},
                                                      {"public.items"}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body.find("wrong"), std::string::npos) << "the password is shown: " << refused->body;
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body).size(), 0u);
}

}  // namespace
