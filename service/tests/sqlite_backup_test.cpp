// SQLite backups through the real kestro-api, checked by opening what they wrote: native
// copies with SQLite itself, CSV backups by loading them into an empty database from
// their schema.sql and manifest alone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- small SQLite helpers

struct Db {
  sqlite3* db = nullptr;
  // Opens read-write and creates the file unless other flags are given; the tests pass
  // SQLITE_OPEN_READONLY to read a source without any chance of writing to it. A failed open
  // throws with the path, so a Db that exists always holds a connection.
  explicit Db(const fs::path& file, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + file.string());
    }
    // Waits up to ten seconds on a locked database instead of failing at once, since the service,
    // a writer thread or an open write transaction may hold a lock on the same file while a test
    // reads it.
    sqlite3_busy_timeout(db, 10000);
  }
  ~Db() { sqlite3_close(db); }
  // Runs a script; the error text, empty when it went well.
  std::string exec(const std::string& sql) const {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The error text from sqlite3_exec comes first; the connection's message covers a failure that
    // left no text. sqlite3_free is given a null pointer after a success, which it accepts.
    std::string out = rc == SQLITE_OK ? "" : (error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return out;
  }
  // Each row as one text of its typed values.
  std::vector<std::string> rows(const std::string& sql) const {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("cannot run ") + sql + ": " + sqlite3_errmsg(db));
    }
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        if (c) row += " | ";
        // Each value is tagged with its storage class, so comparing row texts also compares types:
        // integer 5 is "i:5", text '5' is "t:5", NULL is "NULL", and columns are joined by " | ",
        // as in "i:3 | NULL | i:9223372036854775807".
        switch (sqlite3_column_type(s, c)) {
          case SQLITE_NULL:
            row += "NULL";
            break;
          case SQLITE_INTEGER:
            row += "i:" + std::to_string(sqlite3_column_int64(s, c));
            break;
          case SQLITE_FLOAT: {
            char b[64];
            // %.17g prints enough digits for any double to read back to the same value, so 0.1
            // shows as "r:0.10000000000000001" and two rows match only if their doubles are
            // identical.
            std::snprintf(b, sizeof b, "r:%.17g", sqlite3_column_double(s, c));
            row += b;
            break;
          }
          case SQLITE_TEXT:
            // Text is copied by its byte count, so line breaks and embedded zero bytes stay part
            // of the row text.
            row += "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
            break;
          // Only blobs reach this case; their bytes become lowercase hex, x'00410042' giving
          // "b:00410042", and an empty blob gives "b:" with no digits.
          default: {
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, c));
            row += "b:";
            for (int i = 0; i < sqlite3_column_bytes(s, c); ++i) {
              char h[3];
              std::snprintf(h, sizeof h, "%02x", p[i]);
              row += h;
            }
          }
        }
      }
      out.push_back(row);
    }
    // SQLITE_DONE is the only normal end of the loop; any other code has its message read before
    // the statement is finalized, and the throw comes after, so the statement is released either
    // way.
    const std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(s);
    if (!error.empty()) throw std::runtime_error("cannot run " + sql + ": " + error);
    return out;
  }
  // The first row alone, or an empty string when the query returns nothing; callers compare it
  // with tagged values such as "t:ok" or "i:1".
  std::string one(const std::string& sql) const {
    const auto r = rows(sql);
    return r.empty() ? "" : r.front();
  }
};

// Quotes a name as an SQL identifier by doubling each double quote: a"b becomes "a""b" and a/b
// becomes "a/b", so any table or column name can be spliced into a statement.
std::string quote_id(const std::string& name) {
  std::string out = "\"";
  for (char c : name)
    out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Reads the whole file in binary, so CRLF row ends and zero bytes arrive exactly as written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------- the fixture

// Dates inside and outside the filter's range, in every table that has "created".
constexpr const char* kFrom = "2024-03-01";
constexpr const char* kTo = "2024-06-30";

// Builds the source for the combination test, each table aimed at a rule a backup must keep: plain
// holds the 64-bit limits, 1e308, 5e-324, infinities, empty text and blobs and text that looks
// like a number, a blob prefix or "Inf"; items has a virtual and a stored generated column; there
// is a STRICT table, two names that differ only by / and _, full-text and R-Tree tables, a column
// named rowid, and a view with an INSTEAD OF trigger. Row ids have gaps, so a restore must carry
// them rather than renumber.
void make_awkward_database(const fs::path& file) {
  Db d(file);
  // WAL mode lets the test's writer keep a write transaction open while the service and the
  // read-only connections still read the last commit.
  const std::string error = d.exec(R"SQL(
    PRAGMA journal_mode=WAL;
    CREATE TABLE plain (a TEXT, b INTEGER, c REAL, d BLOB, created TEXT);
    INSERT INTO plain(rowid, a, b, c, d, created) VALUES
      (3, NULL, 9223372036854775807, 0.1, x'00410042', '2024-01-05'),
      (7, '', -9223372036854775808, 1e308, x'', '2024-04-01'),
      (8, '42', 0, 5e-324, NULL, '2024-06-30'),
      (20, 'say "hi", then
go', 1, -0.0, x'000000', NULL),
      (21, ' lead', 2, 9e999, x'ff', '2024-09-09'),
      (40, 'base64:AAAA', 3, -9e999, x'0d0a2c22', '2024-05-05'),
      (41, 'Inf', 4, 1.0, x'00', '2024-03-01');
    DELETE FROM plain WHERE rowid = 7 AND 0;
    CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, qty INTEGER,
                        total REAL GENERATED ALWAYS AS (price * qty) VIRTUAL,
                        label TEXT GENERATED ALWAYS AS (upper(name)) STORED, created TEXT);
    INSERT INTO items(id, name, price, qty, created) VALUES
      (1, 'apple', 0.5, 10, '2024-02-01'), (2, 'pear', 1.25, 3, '2024-03-15'),
      (5, 'plum', 2.0, 0, '2024-06-01'), (9, 'fig', 3.5, 7, '2024-12-24');
    CREATE INDEX items_name ON items(name);
    CREATE TABLE strict_t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT, b BLOB, x ANY) STRICT;
    INSERT INTO strict_t VALUES (1, 5, 'five', x'05', 5), (2, NULL, '', x'', 'five'),
                                (3, -1, 'x', NULL, 2.5), (4, 0, NULL, x'00ff', x'01');
    CREATE TABLE "a/b" (v TEXT);
    CREATE TABLE a_b (v TEXT);
    INSERT INTO "a/b" VALUES ('from a/b');
    INSERT INTO a_b VALUES ('from a_b'), ('again a_b');
    CREATE VIRTUAL TABLE docs USING fts5(title, body);
    INSERT INTO docs(rowid, title, body) VALUES (4, 'apple pie', 'an apple a day'),
      (10, 'pears', 'no apple here, only pears'), (11, 'plums', 'plum jam');
    CREATE VIRTUAL TABLE boxes USING rtree(id, minx, maxx, miny, maxy);
    INSERT INTO boxes VALUES (1, 0, 1, 0, 1), (6, 2, 5, 2, 5);
    CREATE TABLE log (msg TEXT);
    CREATE TABLE odd ("rowid" TEXT, v INTEGER);
    INSERT INTO odd(_rowid_, "rowid", v) VALUES (9, 'not the row id', 1), (12, NULL, 2);
    CREATE VIEW item_names AS SELECT id, name FROM items;
    CREATE TRIGGER item_names_add INSTEAD OF INSERT ON item_names
      BEGIN INSERT INTO items(name, price, qty) VALUES (NEW.name, 0, 0); END;
    CREATE TRIGGER items_gone AFTER DELETE ON items
      BEGIN INSERT INTO log VALUES ('deleted ' || OLD.id); END;
  )SQL");
  if (!error.empty()) throw std::runtime_error(error);
}

// Posts one backup request and turns the streamed reply into events; when the service does not
// answer, the caller gets a single event marked as an error, so the usual checks on the final
// event report the failure.
std::vector<json> stream_backup(const ServiceProcess& svc, const json& request) {
  auto res = svc.post("/api/backup", request);
  if (!res) return {json{{"isError", true}, {"status", "no reply"}}};
  return events_of(res->body);
}

// A backup with a fixed name (no time stamp), as a case of a table runs it.
std::vector<json> run_case(const ServiceProcess& svc, const fs::path& db, const fs::path& dest, json options,
                           const json& tables) {
  // Without the time stamp the artifact's name is fixed, which lets the tests open paths such as
  // dest / "crafted.db" directly.
  options["appendTimestamp"] = false;
  return stream_backup(svc, sqlite_backup_request(db, dest, options, tables));
}

// Unpacks whatever the backup is, down to a folder of its files or the native .db.
fs::path unpack(const fs::path& artifact, const fs::path& work, const std::string& password) {
  // Peels at most three layers: a folder or a .db file ends the walk, a .tar.gz is unpacked by
  // tar, any other .gz by 7z without a password, and every other archive by 7z with the password,
  // encrypted or not. Each layer is unpacked into its own folder, layer0, layer1 or layer2 under
  // `work`, so no layer overwrites another.
  fs::path p = artifact;
  for (int depth = 0; depth < 3; ++depth) {
    if (fs::is_directory(p)) return p;
    const std::string name = p.filename().string();
    const fs::path out = work / ("layer" + std::to_string(depth));
    fs::create_directories(out);
    ProgramResult r;
    if (name.ends_with(".db")) return p;
    if (name.ends_with(".tar.gz")) {
      r = run_program({"/usr/bin/tar", "-xzf", p.string(), "-C", out.string()}, {}, 60000);
    } else if (name.ends_with(".gz")) {
      r = run_program({"/usr/bin/7z", "x", "-y", "-o" + out.string(), p.string()}, {}, 60000);
    } else {
      r = run_program({"/usr/bin/7z", "x", "-y", "-p" + password, "-o" + out.string(), p.string()}, {},
                      60000);
    }
    if (r.code != 0) throw std::runtime_error("cannot unpack " + p.string() + ": " + r.out + r.err);
    std::vector<std::string> names = list_folder(out);
    // A lone file that is neither a folder nor a part of a CSV backup is a further archive or the
    // native copy, so the loop goes on with it; an archive holding a single .db file leads to
    // layer0/<name>.db, which the next pass returns. Several files, or one CSV part, mean the
    // folder itself is the backup.
    if (names.size() == 1 && !fs::is_directory(out / names[0]) && !names[0].ends_with(".csv") &&
        names[0] != "schema.sql" && names[0] != "manifest.json") {
      p = out / names[0];
    } else {
      return out;
    }
  }
  // After three layers the last path is returned as it stands.
  return p;
}

// ---------------------------------------------------------------- loading a CSV backup

struct Cell {
  // Set once any quote opened the cell; bind_cell uses it to tell a quoted empty text from an
  // empty NULL cell and quoted text from numbers.
  bool quoted = false;
  std::string text;
};

// Splits CSV text into rows of cells: inside quotes a doubled quote is one quote and commas and
// line breaks belong to the cell, while outside quotes only CRLF ends a row and a bare LF stays in
// the cell text. Rows are returned up to the last CRLF.
std::vector<std::vector<Cell>> read_cells(const std::string& s) {
  std::vector<std::vector<Cell>> rows;
  std::vector<Cell> row;
  Cell cell;
  bool in_quotes = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_quotes) {
      // For the field "say ""hi"", then<LF>go" this yields the text say "hi", then, a line break
      // and go, with quoted set; the comma inside the quotes does not end the cell.
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        cell.text += '"';
        ++i;
      } else if (c == '"') {
        in_quotes = false;
      } else {
        cell.text += c;
      }
    } else if (c == '"') {
      in_quotes = cell.quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell = Cell{};
    } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      row.push_back(std::move(cell));
      cell = Cell{};
      rows.push_back(std::move(row));
      row.clear();
      ++i;
    } else {
      cell.text += c;
    }
  }
  return rows;
}

// Decodes standard base64 by gathering six bits per character and emitting a byte whenever eight
// are held; the first '=' ends the input and any character outside the alphabet throws. "AAAA"
// gives 24 bits, three zero bytes.
std::string base64_decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, value = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto at = alphabet.find(c);
    if (at == std::string::npos) throw std::runtime_error("not base64: " + in);
    value = value << 6 | static_cast<int>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

// Binds one cell by the manifest's rules.
void bind_cell(sqlite3_stmt* s, int index, const Cell& cell, const json& values) {
  const std::string blob_prefix = "base64:";
  // The manifest's description of blob values must mention the same prefix this loader looks for,
  // or the rules below would read blobs the wrong way.
  ASSERT_NE(values["blob"].get<std::string>().find(blob_prefix), std::string::npos);
  if (cell.quoted) {
    sqlite3_bind_text(s, index, cell.text.data(), static_cast<int>(cell.text.size()), SQLITE_TRANSIENT);
  } else if (cell.text.empty()) {
    sqlite3_bind_null(s, index);
  } else if (cell.text.starts_with(blob_prefix)) {
    const std::string bytes = base64_decode(cell.text.substr(blob_prefix.size()));
    sqlite3_bind_blob(s, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  } else if (cell.text == "Inf" || cell.text == "-Inf") {
    sqlite3_bind_double(s, index, cell.text[0] == '-' ? -HUGE_VAL : HUGE_VAL);
  } else if (cell.text.find_first_of(".eE") != std::string::npos) {
    // A cell such as 0.5 or 1e+308 has a '.' or an 'e' and binds as a double, while
    // 9223372036854775807 has neither and goes to stoll as an integer.
    sqlite3_bind_double(s, index, std::strtod(cell.text.c_str(), nullptr));
  } else {
    sqlite3_bind_int64(s, index, std::stoll(cell.text));
  }
}

// Loads the rows of every file of a CSV backup into `target` by the manifest's rules; without a
// schema, into plain tables made from the manifest's columns. Returns the first error.
std::string load_rows(const fs::path& folder, const json& manifest, const fs::path& target) {
  Db d(target);
  // Each manifest entry gives a table, its file, its row count, its columns with declared types
  // and optionally a rowid name; each file's rows go in through one prepared INSERT.
  for (const auto& f : manifest["files"]) {
    if (f["type"] == "view") continue;  // rows of a view are not loaded back
    const std::string table = quote_id(f["table"].get<std::string>());
    // An empty rowid means the manifest gave none, and then no row-id column is added to the
    // names.
    const std::string rowid = f["rowid"].is_string() ? f["rowid"].get<std::string>() : "";
    std::vector<std::string> names;  // the files' columns, as the header has them
    bool own_rowid = false;
    for (const auto& c : f["columns"])
      own_rowid |= c["name"] == rowid;
    // Otherwise the row id is the file's first column: for rowid "_rowid_" and columns a, b the
    // names become _rowid_, a, b.
    if (!rowid.empty() && !own_rowid) names.push_back(rowid);
    std::string create = "CREATE TABLE " + table + " (";
    for (const auto& c : f["columns"]) {
      const std::string name = c["name"].get<std::string>();
      names.push_back(name);
      // create.back() is '(' only before the first column, so no separator is written there; an
      // added row-id column is not declared, the table's own row id takes its values.
      create += (create.back() == '(' ? "" : ", ") + quote_id(name) + " " +
                (name == rowid ? std::string("INTEGER PRIMARY KEY") : c["type"].get<std::string>());
    }
    // With a schema string the tables come from the SQL files of the restore order, and this
    // CREATE is built but never run.
    if (!manifest["schema"].is_string()) {
      const std::string error = d.exec(create + ")");
      if (!error.empty()) return create + ": " + error;
    }
    std::string insert = "INSERT INTO " + table + " (";
    for (std::size_t i = 0; i < names.size(); ++i) {
      // An added row-id column is headed by a name that reaches the row id in this table.
      insert += (i ? ", " : "") + (i == 0 && !rowid.empty() && !own_rowid ? rowid : quote_id(names[i]));
    }
    // Example: table t with rowid _rowid_, not among columns a and b, gives INSERT INTO "t"
    // (_rowid_, "a", "b") VALUES (?, ?, ?).
    insert += ") VALUES (";
    for (std::size_t i = 0; i < names.size(); ++i)
      insert += i ? ", ?" : "?";
    insert += ")";
    const auto rows = read_cells(slurp(folder / f["file"].get<std::string>()));
    // Row 0 is the header, so the data rows must number exactly the manifest's count; a file of
    // four rows plus its header passes with rows equal to 4.
    if (rows.empty()) return "no header in " + f["file"].get<std::string>();
    if (rows.size() - 1 != f["rows"].get<std::size_t>())
      return "row count of " + f["file"].get<std::string>();
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(d.db, insert.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      return insert + ": " + sqlite3_errmsg(d.db);
    }
    for (std::size_t r = 1; r < rows.size(); ++r) {
      // Each data row needs one cell per name, the added row-id column included; a row of another
      // width stops the load with the statement finalized.
      if (rows[r].size() != names.size()) {
        sqlite3_finalize(s);
        return "row width in " + f["file"].get<std::string>();
      }
      for (std::size_t c = 0; c < names.size(); ++c)
        bind_cell(s, static_cast<int>(c + 1), rows[r][c], manifest["values"]);
      const int rc = sqlite3_step(s);
      // Reset after each step so the same statement takes the next row; the step's result is kept
      // first, since reset would return the same error again.
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) {
        const std::string e = sqlite3_errmsg(d.db);
        sqlite3_finalize(s);
        return insert + ": " + e;
      }
    }
    sqlite3_finalize(s);
  }
  return "";
}

// Restores a CSV backup into the new file `target` as the README says: in the manifest's
// restoreOrder, each SQL file read by the sqlite3 tool, the files' rows loaded by their rules.
// Returns the first error.
std::string restore_csv(const fs::path& folder, const fs::path& target) {
  const json manifest = json::parse(slurp(folder / "manifest.json"));
  // No schema string means a rows-only backup: there are no SQL files to run, and the tables are
  // made from the manifest's columns.
  if (!manifest["schema"].is_string()) return load_rows(folder, manifest, target);
  // Steps run in the manifest's order; the entry "files" loads the rows, and each other entry
  // names an SQL file in the folder that the sqlite3 program reads with -bail, so its first
  // failing statement ends the program with a non-zero code and the restore stops there.
  for (const auto& step : manifest["restoreOrder"]) {
    if (step == "files") {
      if (auto error = load_rows(folder, manifest, target); !error.empty()) return error;
      continue;
    }
    const auto r = run_program({"/usr/bin/sqlite3", "-bail", target.string(),
                                ".read '" + (folder / step.get<std::string>()).string() + "'"});
    if (r.code != 0) return step.get<std::string>() + ": " + r.err + r.out;
  }
  return "";
}

// ---------------------------------------------------------------- what a backup must hold

struct Source {
  std::string kind;  // "table", "view", "virtual"
  bool has_created = false;
  std::vector<std::string> stored;  // stored columns
};

// The source's rows of a table as the comparisons see them: row id and stored columns.
std::string select_rows(const std::string& table, const Source& s, bool filtered) {
  // The row id leads every row so rows are matched by id, not by position; for odd, _rowid_ is the
  // real row id even though a column there is named rowid.
  std::string sql = "SELECT _rowid_";
  for (const auto& c : s.stored)
    sql += ", " + quote_id(c);
  sql += " FROM " + quote_id(table);
  if (filtered && s.has_created) {
    // Both bounds are inclusive and compared as text, and a NULL created never passes. In plain
    // this keeps row ids 7, 8, 40 and 41, dated 2024-04-01, 2024-06-30, 2024-05-05 and 2024-03-01,
    // and in items ids 2 and 5.
    sql += std::string(" WHERE created >= '") + kFrom + "' AND created <= '" + kTo + "'";
  }
  return sql + " ORDER BY rowid";
}

struct Combination {
  std::string format, mode, compression;
  bool subset = false, filter = false;
  int encryption = 0;  // 0 none, 1 traditional, 2 AES-256
  // Labels the trace of a case, as "data/both/subset/filter/zip/2" for a CSV backup of rows and
  // schema, chosen subset, date filter, ZIP and AES-256.
  std::string name() const {
    return format + "/" + mode + "/" + (subset ? "subset" : "all") + "/" + (filter ? "filter" : "nofilter") +
           "/" + compression + "/" + std::to_string(encryption);
  }
};

class SqliteBackupTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// One table of cases over every combination, run in slices of format and content so
// that the slices can run side by side.
class SqliteBackupCombinations : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {
 protected:
  TempDir dir_;
};

TEST_P(SqliteBackupCombinations, EachRestoresWhatWasChosen) {
  // The parameter fixes the export format ("data" is CSV, or "native") and the content mode; the
  // loops below vary the rest, 2 × 2 × 4 × 3 = 48 cases in each slice.
  const std::string slice_format = std::get<0>(GetParam()), slice_mode = std::get<1>(GetParam());
  const fs::path db = dir_ / "awkward.sqlite";
  make_awkward_database(db);
  // A writer keeps a transaction open all along: its row is in no backup.
  Db writer(db);
  // BEGIN IMMEDIATE takes the write lock and keeps it until the ROLLBACK after the last case, so
  // every backup runs beside the uncommitted row; WAL mode still lets the readers see the last
  // commit.
  ASSERT_EQ(writer.exec("BEGIN IMMEDIATE; INSERT INTO items(name, price, qty) VALUES ('uncommitted', 1, 1)"),
            "");

  std::map<std::string, Source> source;
  std::set<std::string> shadows;
  {
    Db s(db, SQLITE_OPEN_READONLY);
    for (const auto& row : s.rows(
             "SELECT name, type FROM pragma_table_list WHERE schema = 'main' AND name NOT LIKE 'sqlite%'")) {
      // Rows come tagged, as "t:docs | t:virtual": the name lies between the leading "t:" and " |
      // ", and the kind starts five characters after " | ", past " | t:".
      const std::string name = row.substr(2, row.find(" | ") - 2);
      const std::string kind = row.substr(row.find(" | ") + 5);
      // Shadow tables are inner parts of docs and boxes; they are set apart so they are never
      // chosen and are not counted among the objects a copy must hold.
      if (kind == "shadow") {
        shadows.insert(name);
        continue;
      }
      Source info;
      info.kind = kind;
      for (const auto& c :
           s.rows("SELECT name FROM pragma_table_xinfo(" + quote_id(name) + ") WHERE hidden = 0")) {
        info.stored.push_back(c.substr(2));
        info.has_created |= c == "t:created";
      }
      source[name] = info;
    }
  }
  // The fixture is only as assumed if this SQLite reports the inner tables of the full-text and
  // R-Tree tables as shadow tables.
  ASSERT_TRUE(shadows.count("docs_data") && shadows.count("boxes_node")) << "fixture";
  const std::vector<std::string> all_names = {"a/b",   "a_b", "boxes", "docs",  "item_names",
                                              "items", "log", "odd",   "plain", "strict_t"};
  // Not chosen: the R-Tree, the STRICT table and one of the colliding pair.
  const std::vector<std::string> subset_names = {"a_b", "docs", "item_names", "items", "log", "plain"};

  std::vector<Combination> cases;
  for (bool subset : {false, true})
    for (bool filter : {false, true})
      for (const char* compression : {"none", "zip", "7zip", "gzip"})
        for (int encryption : {0, 1, 2})
          cases.push_back({slice_format, slice_mode, compression, subset, filter, encryption});

  // One service answers every case; each case writes into its own outN and unpacks into its own
  // workN, so no case sees another's files.
  ServiceProcess svc(dir_.path());
  Db src(db, SQLITE_OPEN_READONLY);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name());
    const fs::path dest = dir_ / ("out" + std::to_string(n));
    const fs::path work = dir_ / ("work" + std::to_string(n++));
    fs::create_directories(work);
    json options = {{"exportFormat", c.format},
                    {"backupMode", c.mode},
                    {"compression", c.compression},
                    {"appendTimestamp", false}};
    if (c.filter) {
      options["enableDateFilter"] = true;
      options["dateColumn"] = "created";
      options["fromDate"] = kFrom;
      options["toDate"] = kTo;
    }
    if (c.encryption)
      options["encryption"] = {{"enabled", true}, {"password", "s3cret pw"}, {"aes256", c.encryption == 2}};
    // The filter is refused for a table without its column, so it is asked of those that have one.
    std::vector<std::string> chosen = c.subset ? subset_names : all_names;
    if (c.filter)
      std::erase_if(chosen, [&](const std::string& name) { return !source.at(name).has_created; });
    ASSERT_FALSE(chosen.empty());
    const auto events = stream_backup(svc, sqlite_backup_request(db, dest, options, json(chosen)));
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
    const auto made = list_folder(dest);
    // Each run must leave exactly one artifact, a file or a folder, in its fresh destination.
    ASSERT_EQ(made.size(), 1u) << ::testing::PrintToString(made);
    const fs::path got = unpack(dest / made[0], work, "s3cret pw");

    // A schema-only backup must hold no rows, so each expected row list below becomes empty for
    // it.
    const bool rows_kept = c.mode != "schema";
    if (c.format == "native") {
      ASSERT_TRUE(got.string().ends_with(".db")) << got;
      Db copy(got);
      EXPECT_EQ(copy.one("PRAGMA integrity_check"), "t:ok");
      // The copy must be a standalone file in rollback-journal mode, even though the source is in
      // WAL mode.
      EXPECT_EQ(copy.one("PRAGMA journal_mode"), "t:delete");
      // What the copy holds, by kind.
      std::set<std::string> objects, expected;
      for (const auto& r :
           copy.rows("SELECT type || ' ' || name FROM sqlite_schema WHERE name NOT LIKE 'sqlite%'")) {
        const std::string o = r.substr(2);
        // A row reads as "t:table items"; the name after the space is looked up among the shadow
        // tables, whose presence is not compared here.
        if (!shadows.count(o.substr(o.find(' ') + 1))) objects.insert(o);
      }
      for (const auto& r :
           src.rows("SELECT type, name, tbl_name FROM sqlite_schema WHERE name NOT LIKE 'sqlite%'")) {
        std::vector<std::string> f;
        std::stringstream ss(r);
        for (std::string part; std::getline(ss, part, '|');)
          f.push_back(part.substr(part.find(':') + 1));
        for (auto& x : f)
          x = x.substr(0, x.find_last_not_of(' ') + 1);
        const std::string type = f[0], name = f[1], owner = f[2];
        // An object belongs to the backup when its owning table is chosen: the index items_name
        // and the trigger items_gone go with items, the trigger item_names_add with the view
        // item_names.
        if (shadows.count(name) || std::find(chosen.begin(), chosen.end(), owner) == chosen.end()) continue;
        // A rows-only native copy holds the chosen tables, virtual ones included, but no view,
        // trigger or index.
        if (c.mode == "data" && (type == "view" || type == "trigger" || type == "index")) continue;
        expected.insert(type + " " + name);
      }
      EXPECT_EQ(objects, expected);
      for (const auto& name : chosen) {
        const Source& s = source.at(name);
        if (s.kind == "view") continue;
        // The source is read with the filter and the copy without it, so a single out-of-range row
        // in the copy fails the comparison.
        const auto want = rows_kept ? src.rows(select_rows(name, s, c.filter)) : std::vector<std::string>{};
        EXPECT_EQ(copy.rows(select_rows(name, s, false)), want) << name;
      }
      auto has = [&](const std::string& name) {
        return std::find(chosen.begin(), chosen.end(), name) != chosen.end();
      };
      if (has("docs")) {
        // The full-text 'integrity-check' command fails when the index does not match the stored
        // rows; the MATCH must then give the source's row ids, 4 and 10, or none without rows.
        EXPECT_EQ(copy.exec("INSERT INTO docs(docs) VALUES ('integrity-check')"), "");
        const std::string search = "SELECT rowid FROM docs WHERE docs MATCH 'apple' ORDER BY rowid";
        EXPECT_EQ(copy.rows(search), rows_kept ? src.rows(search) : std::vector<std::string>{});
      }
      if (has("boxes")) {
        // rtreecheck returns 'ok' for a consistent R-Tree, and the insert shows the copied R-Tree
        // can still be written.
        EXPECT_EQ(copy.one("SELECT rtreecheck('boxes')"), "t:ok");
        EXPECT_EQ(copy.exec("INSERT INTO boxes VALUES (99, 1, 2, 3, 4)"), "");
      }
      // Without the schema the view and its INSTEAD OF trigger are absent; with it an insert
      // through the view must reach items by the trigger, giving exactly one row with that name.
      if (c.mode != "data" && has("item_names")) {
        EXPECT_EQ(copy.exec("INSERT INTO item_names(name) VALUES ('through the view')"), "");
        EXPECT_EQ(copy.one("SELECT count(*) FROM items WHERE name = 'through the view'"), "i:1");
      }
      // The writer's uncommitted row must be in no copy, whatever the mode.
      EXPECT_TRUE(copy.rows("SELECT 1 FROM items WHERE name = 'uncommitted'").empty());
      continue;
    }

    // CSV: the files the manifest names, and nothing else.
    ASSERT_TRUE(fs::is_directory(got)) << got;
    const json manifest = json::parse(slurp(got / "manifest.json"));
    std::set<std::string> files, named = {"manifest.json"};
    for (const auto& f : list_folder(got))
      files.insert(f);
    // The indexes and triggers of items, in every choice, wait for the rows.
    if (c.mode != "data") named.insert({"schema.sql", "schema-after.sql"});
    std::set<std::string> tables_in_files;
    for (const auto& f : manifest["files"]) {
      named.insert(f["file"].get<std::string>());
      tables_in_files.insert(f["table"].get<std::string>());
    }
    EXPECT_EQ(files, named);
    // Every chosen name, the view item_names included, gets a rows file when rows are kept; a
    // schema-only backup names no files at all.
    EXPECT_EQ(tables_in_files,
              rows_kept ? std::set<std::string>(chosen.begin(), chosen.end()) : std::set<std::string>{});
    // The two schema entries of the manifest are strings exactly when definitions are exported.
    EXPECT_EQ(manifest["schema"].is_string(), c.mode != "data");
    EXPECT_EQ(manifest["schemaAfterRows"].is_string(), c.mode != "data");

    const fs::path restored = work / "restored.db";
    // The backup must load into an empty file from its own manifest and SQL files; restore_csv
    // returns the first failing step.
    ASSERT_EQ(restore_csv(got, restored), "");
    Db back(restored);
    for (const auto& name : chosen) {
      const Source& s = source.at(name);
      // A view has no rows to compare; with the schema it must be readable again, which needs its
      // table restored.
      if (s.kind == "view") {
        if (c.mode != "data") {
          EXPECT_NO_THROW(back.rows("SELECT * FROM " + quote_id(name))) << name;
        }
        continue;
      }
      const auto want = rows_kept ? src.rows(select_rows(name, s, c.filter)) : std::vector<std::string>{};
      EXPECT_EQ(back.rows(select_rows(name, s, false)), want) << name;
    }
    if (c.mode != "data") {
      // Every chosen object is there again: triggers on the view included.
      for (const auto& r : src.rows("SELECT name FROM sqlite_schema WHERE type IN ('index', 'trigger')")) {
        const std::string name = r.substr(2);
        const std::string owner =
            src.one("SELECT tbl_name FROM sqlite_schema WHERE name = '" + name + "'").substr(2);
        if (std::find(chosen.begin(), chosen.end(), owner) == chosen.end()) continue;
        EXPECT_EQ(back.one("SELECT count(*) FROM sqlite_schema WHERE name = '" + name + "'"), "i:1") << name;
      }
      if (std::find(chosen.begin(), chosen.end(), "docs") != chosen.end()) {
        // The restored full-text index is checked against its rows the same way as in a native
        // copy.
        EXPECT_EQ(back.exec("INSERT INTO docs(docs) VALUES ('integrity-check')"), "");
      }
    }
  }
  // The write lock is released only after every case, so no case ran without the open transaction.
  ASSERT_EQ(writer.exec("ROLLBACK"), "");
}

// Six slices, the formats data and native crossed with the modes schema, data and both, named by
// the lambda as csv_schema, csv_data, csv_both, native_schema, native_data and native_both.
INSTANTIATE_TEST_SUITE_P(FormatAndContent, SqliteBackupCombinations,
                         ::testing::Combine(::testing::Values("data", "native"),
                                            ::testing::Values("schema", "data", "both")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == std::string("data") ? "csv"
                                                                                             : "native") +
                                  "_" + std::get<1>(info.param);
                         });

// ---------------------------------------------------------------- what real databases hold

// Words and coordinates of rows that were deleted, or that a backup leaves out. Each is in no
// other row, so wherever it is found in a file's bytes, that row left a trace.
constexpr const char* kDeletedNote = "zebracornish";  // deleted from notes (and its index)
constexpr const char* kDeletedDoc = "platypusly";     // deleted from docs
// Each coordinate here needs at most 22 significant bits, 987654.25 for one, so it is exact as a
// 32-bit float and the float form holds() looks for is the value an R-Tree stores.
constexpr double kDeletedPlace = 987654.25;           // a deleted place's box in the R-Tree
constexpr const char* kDocWord = "kookaburrine";      // a row of docs, which the subset leaves out
constexpr const char* kOldNote = "quokkalicious";     // a note from before the filter's range
constexpr const char* kOldDoc = "wombattish";         // a doc from before it
constexpr double kOldBox = 555555.5;                  // a box from before it
constexpr double kPlace = 123456.5;                   // a place that stays
constexpr const char* kNoteWord = "harbourmaster";    // a note that stays

// A GeoPackage-like file (its application id and version, a spatial index kept by triggers
// that call a function only the program that made it has), a PROJ-like registry whose
// triggers refuse a row before the one it refers to, and full-text and R-Tree tables, plain
// and external-content, that lost rows. Made the way a program without secure deletion would:
// what it deleted stays in the file's free space.
void make_real_like_database(const fs::path& file) {
  // Opened through the raw API rather than Db so that a custom function can be registered on this
  // one connection before the script runs.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // A geometry is empty when it has no bytes.
  const auto is_empty = [](sqlite3_context* c, int, sqlite3_value** v) {
    // Gives 1 for NULL or a zero-byte value, so place 4, whose geometry is x'', gets no R-Tree
    // entry; place 3, with NULL, is already stopped by the trigger's WHEN.
    sqlite3_result_int(c, sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_bytes(v[0]) == 0);
  };
  // ST_IsEmpty exists on this connection only, so on any other connection an insert into places
  // fires a trigger that cannot run; a backup or restore must carry the trigger without firing it.
  ASSERT_EQ(sqlite3_create_function(db, "ST_IsEmpty", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    is_empty, nullptr, nullptr),
            SQLITE_OK);
  // std::to_string prints each coordinate with six decimals, as 123456.500000, which is the exact
  // value for these numbers.
  const std::string script = std::string(R"SQL(
    PRAGMA secure_delete = OFF;
    PRAGMA application_id = 1196444487;
    PRAGMA user_version = 10300;
    CREATE TABLE gpkg_contents (table_name TEXT NOT NULL PRIMARY KEY, data_type TEXT NOT NULL,
                                identifier TEXT UNIQUE, last_change DATETIME NOT NULL DEFAULT
                                (strftime('%Y-%m-%dT%H:%M:%fZ','now')));
    INSERT INTO gpkg_contents VALUES ('places', 'features', 'Places', '2024-01-01T00:00:00.000Z');
    CREATE TABLE places (fid INTEGER PRIMARY KEY AUTOINCREMENT, geom BLOB, x REAL, y REAL, name TEXT,
                         created TEXT);
    CREATE VIRTUAL TABLE rtree_places_geom USING rtree(id, minx, maxx, miny, maxy);
    CREATE TRIGGER rtree_places_geom_insert AFTER INSERT ON places
      WHEN (new.geom NOT NULL AND NOT ST_IsEmpty(NEW.geom))
      BEGIN INSERT OR REPLACE INTO rtree_places_geom VALUES (NEW.fid, NEW.x, NEW.x, NEW.y, NEW.y); END;
    CREATE TRIGGER rtree_places_geom_delete AFTER DELETE ON places WHEN old.geom NOT NULL
      BEGIN DELETE FROM rtree_places_geom WHERE id = OLD.fid; END;
    INSERT INTO places VALUES (1, x'0001', )SQL") +
                             std::to_string(kPlace) + R"SQL(, 20.25, 'harbour', '2024-03-01'),
      (2, x'0002', )SQL" + std::to_string(kDeletedPlace) +
                             R"SQL(, 40.5, 'gone', '2024-03-02'),
      (3, NULL, NULL, NULL, 'nowhere', '2023-05-05'), (4, x'', 1.5, 2.5, 'empty', '2024-04-04');
    DELETE FROM places WHERE fid = 2;

    CREATE TABLE unit_of_measure (auth_name TEXT NOT NULL, code TEXT NOT NULL, name TEXT NOT NULL,
                                  factor REAL, PRIMARY KEY (auth_name, code));
    CREATE TABLE axis (auth_name TEXT NOT NULL, code TEXT NOT NULL, name TEXT NOT NULL,
                       uom_auth_name TEXT NOT NULL, uom_code TEXT NOT NULL, PRIMARY KEY (auth_name, code));
    CREATE INDEX axis_unit ON axis (uom_auth_name, uom_code);
    CREATE TRIGGER axis_needs_its_unit BEFORE INSERT ON axis
      BEGIN SELECT RAISE(ABORT, 'axis refers to a unit that does not exist') WHERE NOT EXISTS
        (SELECT 1 FROM unit_of_measure u WHERE u.auth_name = NEW.uom_auth_name AND u.code = NEW.uom_code);
      END;
    INSERT INTO unit_of_measure VALUES ('REG', '9001', 'metre', 1.0), ('REG', '9122', 'degree', NULL);
    INSERT INTO axis VALUES ('REG', '1', 'Easting', 'REG', '9001'), ('REG', '2', 'Latitude', 'REG', '9122');
    CREATE VIEW axis_units AS SELECT a.name, u.name AS unit FROM axis a JOIN unit_of_measure u
      ON u.auth_name = a.uom_auth_name AND u.code = a.uom_code;

    CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, created TEXT);
    CREATE VIRTUAL TABLE notes_fts USING fts5(body, created, content = 'notes', content_rowid = 'id');
    CREATE TRIGGER notes_ai AFTER INSERT ON notes
      BEGIN INSERT INTO notes_fts(rowid, body, created) VALUES (new.id, new.body, new.created); END;
    CREATE TRIGGER notes_ad AFTER DELETE ON notes BEGIN
      INSERT INTO notes_fts(notes_fts, rowid, body, created) VALUES ('delete', old.id, old.body, old.created);
    END;
    INSERT INTO notes VALUES (1, 'the harbourmaster rings', '2024-02-01'),
      (2, 'a zebracornish secret', '2024-02-02'), (3, 'quokkalicious memories', '2023-06-01');
    DELETE FROM notes WHERE id = 2;

    CREATE VIRTUAL TABLE docs USING fts5(title, body, created);
    INSERT INTO docs(docs, rank) VALUES ('rank', 'bm25(10.0, 1.0)');
    INSERT INTO docs(rowid, title, body, created) VALUES (1, 'birds', 'kookaburrine laughter', '2024-05-01'),
      (2, 'gone', 'platypusly bills', '2024-05-02'), (3, 'old', 'wombattish burrows', '2023-01-10');
    DELETE FROM docs WHERE rowid = 2;

    CREATE VIRTUAL TABLE boxes USING rtree(id, minx, maxx, +created);
    INSERT INTO boxes VALUES (1, 1.0, 2.0, '2024-07-01'), (2, )SQL" +
                             std::to_string(kOldBox) + R"SQL(, 555556.5,
      '2023-07-01'), (3, 3.0, 4.0, '2024-08-01');
  )SQL";
  char* error = nullptr;
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  // The connection is closed before the result is checked, so a failing script still releases the
  // file when the ASSERT returns.
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Whether the bytes hold a word, or a coordinate as a 32-bit float (an R-Tree's) or as a double
// (a table's), both big-endian as SQLite stores them.
bool holds(const std::string& bytes, const std::string& word) {
  return bytes.find(word) != std::string::npos;
}
bool holds(const std::string& bytes, double v) {
  // memcpy takes the value in the host's byte order and the reversal turns it around, which gives
  // big-endian order on a little-endian host; the 4-byte and the 8-byte forms are both searched.
  auto big_endian = [](const auto& value) {
    std::string out(sizeof value, '\0');
    std::memcpy(out.data(), &value, sizeof value);
    return std::string(out.rbegin(), out.rend());
  };
  return holds(bytes, big_endian(static_cast<float>(v))) || holds(bytes, big_endian(v));
}

// Every file below `path` (or the file itself), as one text of bytes.
std::string all_bytes(const fs::path& path) {
  // A folder's regular files are joined into one text, so a single search covers every file a CSV
  // backup wrote.
  if (!fs::is_directory(path)) return slurp(path);
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(path))
    if (e.is_regular_file()) out += slurp(e.path());
  return out;
}

// The objects of sqlite_schema that belong to `tables`, each as "type name: sql".
std::set<std::string> schema_entries(const Db& d, const std::set<std::string>& tables) {
  std::set<std::string> out;
  // tbl_name is split off at char(1), which no name here holds; coalesce turns a missing sql into
  // '', so an automatic index reads as "index sqlite_autoindex_...: " with nothing after the
  // colon.
  for (const auto& r : d.rows("SELECT tbl_name || char(1) || type || ' ' || name || ': ' || coalesce(sql, "
                              "'') FROM sqlite_schema")) {
    const auto cut = r.find('\x01');
    // For "t:places\x01table places: CREATE TABLE ..." the text between the tag and the separator
    // is "places", and the entry kept is "table places: CREATE TABLE ...".
    if (tables.count(r.substr(2, cut - 2))) out.insert(r.substr(cut + 1));
  }
  return out;
}

// Every content and format, of every table, of all but one, and date-filtered, each restored by
// the README's procedure into a new file (a native copy is that file itself) and compared with
// the source object by object and row by row; what was deleted or left out leaves no trace.
TEST_F(SqliteBackupTest, RealDatabasesComeBackWholeAndWhatWasLeftOutLeavesNoTrace) {
  const fs::path db = dir_ / "atlas.gpkg";
  make_real_like_database(db);
  // All of 2024: of the rows that remain, note 1, doc 1, places 1 and 4 and boxes 1 and 3 fall
  // inside, while note 3, doc 3, place 3 and box 2 are dated 2023.
  const std::string from = "2024-01-01", to = "2024-12-31";
  const std::string in_range = " WHERE created >= '" + from + "' AND created <= '" + to + "'";
  Db src(db, SQLITE_OPEN_READONLY);
  std::map<std::string, std::vector<std::string>> shadows;  // of each virtual table
  std::set<std::string> views;
  // Shadow tables are grouped under their virtual table by name prefix, docs_data under docs and
  // notes_fts_idx under notes_fts; views are gathered so the row comparisons skip them.
  for (const auto& r : src.rows("SELECT name, type FROM pragma_table_list WHERE schema = 'main'")) {
    const std::string name = r.substr(2, r.find(" | ") - 2), type = r.substr(r.find(" | ") + 5);
    if (type == "view") views.insert(name);
    if (type != "shadow") continue;
    for (const char* owner : {"docs", "notes_fts", "rtree_places_geom", "boxes"})
      if (name.starts_with(std::string(owner) + "_")) shadows[owner].push_back(name);
  }
  // All four virtual tables must show shadow tables, or the fixture is not what the checks below
  // assume.
  ASSERT_EQ(shadows.size(), 4u) << "fixture";
  const std::vector<std::string> all = {
      "axis",   "axis_units",        "boxes",          "docs", "gpkg_contents", "notes", "notes_fts",
      "places", "rtree_places_geom", "unit_of_measure"};
  struct Choice {
    const char* name;
    std::vector<std::string> tables;
    bool filtered;
    std::vector<std::string> gone_words;  // with the rows
    std::vector<double> gone_points;
  };
  std::vector<std::string> subset = all;
  std::erase(subset, "docs");
  // The second choice leaves out docs, so both its kept word and its deleted one must be absent;
  // the filtered choice must drop the 2023 note, doc and box.
  const std::vector<Choice> choices = {
      {"all", all, false, {}, {}},
      {"all but docs", subset, false, {kDocWord, kDeletedDoc}, {}},
      {"filtered", {"boxes", "docs", "notes", "notes_fts", "places"}, true, {kOldNote, kOldDoc}, {kOldBox}},
  };
  // Without rows nothing of any row is left.
  const std::vector<std::string> every_word = {kDeletedNote, kDeletedDoc, kDocWord,
                                               kOldNote,     kOldDoc,     kNoteWord};
  const std::vector<double> every_point = {kDeletedPlace, kOldBox, kPlace};

  ServiceProcess svc(dir_.path());
  int n = 0;
  // Two formats by three modes by three choices: 18 runs, each in its own realN folder.
  for (const char* format : {"native", "data"})
    for (const char* mode : {"schema", "data", "both"})
      for (const auto& choice : choices) {
        const std::string name = std::string(format) + "/" + mode + "/" + choice.name;
        SCOPED_TRACE(name);
        const bool native = format == std::string("native"), rows_kept = mode != std::string("schema"),
                   with_schema = mode != std::string("data");
        const fs::path dest = dir_ / ("real" + std::to_string(n++));
        json options = {{"exportFormat", format}, {"backupMode", mode}};
        if (choice.filtered) {
          options["enableDateFilter"] = true;
          options["dateColumn"] = "created";
          options["fromDate"] = from;
          options["toDate"] = to;
        }
        const auto events = run_case(svc, db, dest, options, choice.tables);
        ASSERT_FALSE(events.empty());
        ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
        const auto made = list_folder(dest);
        ASSERT_EQ(made.size(), 1u) << ::testing::PrintToString(made);
        const fs::path got = dest / made[0];

        // Read before anything opens it.
        const std::string bytes = all_bytes(got);
        fs::path restored = got;
        if (!native) {
          // A CSV backup is loaded into a new file beside its destination; a native copy is opened
          // where it was written.
          restored = dest.string() + ".restored.db";
          ASSERT_EQ(restore_csv(got, restored), "");
        }
        Db back(restored);
        EXPECT_EQ(back.one("PRAGMA integrity_check"), "t:ok");

        // owned adds each chosen virtual table's shadow tables, since in sqlite_schema a shadow
        // table is its own tbl_name.
        std::set<std::string> owned(choice.tables.begin(), choice.tables.end());
        for (const auto& t : choice.tables)
          for (const auto& s : shadows[t])
            owned.insert(s);
        // Tables that a rows-only CSV restore makes from the manifest cannot match the source's
        // definitions or header values, so these checks run for native copies and for backups with
        // their schema.
        if (native || with_schema) {
          // application_id 'GPKG' and the version of the file's format.
          EXPECT_EQ(back.one("PRAGMA application_id"), "i:1196444487");
          EXPECT_EQ(back.one("PRAGMA user_version"), "i:10300");
          auto want = schema_entries(src, owned);
          if (!with_schema) {  // a native copy of the rows: the tables and their own indexes alone
            std::erase_if(want, [](const std::string& e) {
              // In a rows-only native copy the entry "index sqlite_autoindex_unit_of_measure_1: ",
              // made by that table's PRIMARY KEY, stays expected, while axis_unit, every trigger
              // and the view axis_units are dropped.
              return !e.starts_with("table ") &&
                     !(e.starts_with("index sqlite_autoindex_") && e.ends_with(": "));
            });
          }
          EXPECT_EQ(schema_entries(back, owned), want);
        }
        for (const auto& t : choice.tables) {
          if (views.count(t)) continue;
          const std::string sql = "SELECT rowid, * FROM " + quote_id(t) + " ORDER BY rowid";
          const std::string kept =
              "SELECT rowid, * FROM " + quote_id(t) + (choice.filtered ? in_range : "") + " ORDER BY rowid";
          // Each row, row id first, must equal the source's, read through the same date range when
          // the choice is filtered; schema-only backups must hold no rows.
          EXPECT_EQ(back.rows(sql), rows_kept ? src.rows(kept) : std::vector<std::string>{}) << t;
        }
        const auto chosen = [&](const char* t) { return owned.count(t) > 0; };
        // Only where the virtual tables exist in the restored file: a native copy, or a CSV backup
        // with its schema.
        if (rows_kept && (native || with_schema)) {
          // The full-text indexes and R-Trees answer as the source's do for the rows kept.
          for (const auto& [table, words] : std::vector<std::pair<std::string, std::string>>{
                   {"notes_fts", "harbourmaster OR quokkalicious OR zebracornish"},
                   {"docs", "kookaburrine OR wombattish OR platypusly"}}) {
            if (!chosen(table.c_str())) continue;
            EXPECT_EQ(back.exec("INSERT INTO " + table + "(" + table + ") VALUES ('integrity-check')"), "");
            const std::string match =
                "SELECT rowid FROM " + table + " WHERE " + table + " MATCH '" + words + "'";
            // Each MATCH joins a kept word, a 2023 word and a deleted one; the source gives the
            // expected ids, so the restored index must neither miss a kept row nor still find a
            // deleted or dropped one.
            EXPECT_EQ(back.rows(match + " ORDER BY rowid"),
                      src.rows(match +
                               (choice.filtered ? " AND created >= '" + from + "' AND created <= '" + to + "'"
                                                : "") +
                               " ORDER BY rowid"))
                << table;
          }
          for (const char* rtree : {"boxes", "rtree_places_geom"}) {
            if (chosen(rtree)) {
              EXPECT_EQ(back.one(std::string("SELECT rtreecheck('") + rtree + "')"), "t:ok");
            }
          }
        }
        // A schema-only native copy must hold its virtual tables empty: each shadow table must
        // equal that of a table made fresh from the source's own CREATE statement, so nothing of
        // the source's index remains.
        if (native && !rows_kept) {
          // Each virtual table is what a fresh one is, with its own settings.
          const fs::path fresh = dest.string() + ".fresh.db";
          Db f(fresh);
          for (const auto& [table, inner] : shadows) {
            if (!chosen(table.c_str())) continue;
            ASSERT_EQ(f.exec(src.one("SELECT sql FROM sqlite_schema WHERE name = '" + table + "'").substr(2)),
                      "");
            // docs carries a rank setting in its config table; the fresh table gets the same one
            // so the two compare equal.
            if (table == "docs") {
              ASSERT_EQ(f.exec("INSERT INTO docs(docs, rank) VALUES ('rank', 'bm25(10.0, 1.0)')"), "");
            }
            for (const auto& s : inner)
              EXPECT_EQ(back.rows("SELECT * FROM " + quote_id(s)), f.rows("SELECT * FROM " + quote_id(s)))
                  << s;
          }
        }
        // Nothing of a row that was deleted or left out, in any byte of what was written.
        for (const auto& w : rows_kept ? choice.gone_words : every_word)
          EXPECT_FALSE(holds(bytes, w)) << w;
        for (double p : rows_kept ? choice.gone_points : every_point)
          EXPECT_FALSE(holds(bytes, p)) << p;
      }

  // An index of another table's text, without that table, would be a table that cannot be read:
  // refused before anything is written, but for the rows alone of a CSV backup, which are its rows.
  for (const char* format : {"native", "data"})
    for (const char* mode : {"schema", "data", "both"}) {
      SCOPED_TRACE(std::string(format) + "/" + mode);
      const fs::path dest = dir_ / ("alone" + std::to_string(n++));
      const auto events =
          run_case(svc, db, dest, {{"exportFormat", format}, {"backupMode", mode}}, {"notes_fts"});
      ASSERT_FALSE(events.empty());
      // Only a CSV rows-only run completes, as the rows need no definition; the five other format
      // and mode pairs must fail with the stated reason and leave the destination empty.
      if (format == std::string("data") && mode == std::string("data")) {
        EXPECT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
        continue;
      }
      EXPECT_TRUE(events.back().value("isError", false)) << events.back().dump();
      EXPECT_NE(events.back()
                    .value("status", "")
                    .find("The full-text table \"notes_fts\" indexes the text of \"notes\", which is not "
                          "among the chosen"),
                std::string::npos)
          << events.back().dump();
      EXPECT_TRUE(list_folder(dest).empty()) << ::testing::PrintToString(list_folder(dest));
    }
}

TEST_F(SqliteBackupTest, StoredTextAfterAnObjectsDefinitionNeverRuns) {
  const fs::path db = dir_ / "crafted.db";
  const fs::path attached = dir_ / "attached.db", stolen = dir_ / "stolen.db";
  {
    Db d(db);
    // victim starts with two rows, which the final check counts; t1 and v are the objects whose
    // stored SQL then gets extra statements after it.
    ASSERT_EQ(d.exec("CREATE TABLE victim (x); INSERT INTO victim VALUES (1), (2); CREATE TABLE other (y);"
                     "CREATE TRIGGER t1 AFTER INSERT ON victim BEGIN SELECT 1; END;"
                     "CREATE VIEW v AS SELECT x FROM victim;"),
              "");
    // What a hostile file can hold: statements after the trigger's END and the view's query.
    const std::string tail =
        "; ATTACH '" + attached.string() + "' AS x; DROP TABLE victim; VACUUM INTO '" + stolen.string() + "'";
    // writable_schema lets the sql text in sqlite_schema be edited directly; the tail's single
    // quotes are doubled so it fits inside the UPDATE's string literal.
    ASSERT_EQ(d.exec("PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = sql || '" +
                     std::regex_replace(tail, std::regex("'"), "''") + "' WHERE name IN ('t1', 'v');"),
              "");
  }
  ServiceProcess svc(dir_.path());
  struct Case {
    const char* name;
    json options;
    json tables;
  };
  const std::vector<Case> cases = {
      {"native, chosen tables", {{"exportFormat", "native"}}, json::array({"victim", "v"})},
      {"native, schema only",
       {{"exportFormat", "native"}, {"backupMode", "schema"}},
       json::array({"victim", "other", "v"})},
      {"CSV with its schema", {{"exportFormat", "data"}}, json::array({"victim", "v"})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_ / ("out" + std::to_string(n++));
    const auto events = run_case(svc, db, dest, c.options, c.tables);
    ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
    // Neither the attached file nor the VACUUM INTO target may exist after any case, so the extra
    // statements never ran.
    EXPECT_FALSE(fs::exists(attached));
    EXPECT_FALSE(fs::exists(stolen));
    if (c.options["exportFormat"] == "native") {
      // The copy keeps the source's file name, as appendTimestamp is false.
      Db copy(dest / "crafted.db");
      EXPECT_EQ(copy.one("SELECT count(*) FROM sqlite_schema WHERE name IN ('victim', 't1', 'v')"), "i:3");
      // The trigger is the trigger and nothing more; it fires.
      EXPECT_EQ(copy.one("SELECT sql FROM sqlite_schema WHERE name = 't1'"),
                "t:CREATE TRIGGER t1 AFTER INSERT ON victim BEGIN SELECT 1; END");
      EXPECT_EQ(copy.exec("INSERT INTO victim VALUES (3)"), "");
    } else {
      // The trigger waits for the rows in schema-after.sql.
      const std::string schema =
          slurp(dest / "crafted" / "schema.sql") + slurp(dest / "crafted" / "schema-after.sql");
      EXPECT_NE(schema.find("CREATE TRIGGER t1"), std::string::npos) << schema;
      EXPECT_EQ(schema.find("ATTACH"), std::string::npos) << schema;
      EXPECT_EQ(schema.find("VACUUM"), std::string::npos) << schema;
      EXPECT_EQ(restore_csv(dest / "crafted", dir_ / "restored.db"), "");
    }
  }
  // The source still holds both rows, so the trailing DROP TABLE did not run on it either.
  EXPECT_EQ(query(db, "SELECT count(*) FROM victim")[0][0], "2");

  // Nor does a file name: it is the operator's, and schema.sql names it in a comment.
  const fs::path named = dir_ / "a\nDROP TABLE victim;\n.db";
  fs::copy_file(db, named);
  const auto events =
      run_case(svc, named, dir_ / "named", {{"backupMode", "schema"}}, json::array({"victim"}));
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  const auto made = list_folder(dir_ / "named");
  ASSERT_EQ(made.size(), 1u);
  const fs::path rebuilt = dir_ / "rebuilt.db";
  // The schema-only backup is restored as a CSV one, its SQL files read by the sqlite3 program.
  ASSERT_EQ(restore_csv(dir_ / "named" / made[0], rebuilt), "");
  EXPECT_EQ(query(rebuilt, "SELECT count(*) FROM sqlite_schema WHERE name = 'victim'")[0][0], "1");
}

TEST_F(SqliteBackupTest, AnAutoincrementCounterGoesOnWhereItStoodAfterACsvRestore) {
  const fs::path db = dir_ / "counter.db";
  {
    Db d(db);
    // The last row was deleted: the rows alone would set the counter one too low.
    ASSERT_EQ(d.exec("CREATE TABLE 'it''s' (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
                     "INSERT INTO 'it''s'(v) VALUES ('a'), ('b'), ('c'); DELETE FROM 'it''s' WHERE id = 3;"),
              "");
  }
  ServiceProcess svc(dir_.path());
  auto backup = [&](const std::string& mode) {
    const fs::path dest = dir_ / mode;
    const auto events = run_case(svc, db, dest, {{"backupMode", mode}}, json::array({"it's"}));
    EXPECT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
    // The first entry of the destination is the backup; at() throws when the run wrote nothing.
    return dest / list_folder(dest).at(0);
  };
  const fs::path restored = dir_ / "restored.db";
  // With the counter carried over the next insert gets id 4; a counter rebuilt from the rows would
  // give it 3.
  ASSERT_EQ(restore_csv(backup("both"), restored), "");
  Db back(restored);
  EXPECT_EQ(back.exec("INSERT INTO 'it''s'(v) VALUES ('d')"), "");
  EXPECT_EQ(back.rows("SELECT id, v FROM 'it''s' ORDER BY id"),
            (std::vector<std::string>{"i:1 | t:a", "i:2 | t:b", "i:4 | t:d"}));
  // Content "data": the counter is in data-after.sql, which the manifest names.
  const json manifest = json::parse(slurp(backup("data") / "manifest.json"));
  EXPECT_EQ(manifest["dataAfterRows"], "data-after.sql");
  EXPECT_EQ(manifest["restoreOrder"], json::array({"files", "data-after.sql"}));
}

TEST_F(SqliteBackupTest, ABusyWriterNeitherStallsNorSplitsTheBackup) {
  const fs::path db = dir_ / "busy.db";
  {
    Db d(db);
    // Several thousand pages, so that the copy takes many steps.
    ASSERT_EQ(d.exec("PRAGMA journal_mode=WAL; CREATE TABLE a (id INTEGER PRIMARY KEY, pad TEXT);"
                     "CREATE TABLE b (id INTEGER PRIMARY KEY, pad TEXT);"
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
                     "INSERT INTO a SELECT x, hex(randomblob(200)) FROM c; INSERT INTO b SELECT * FROM a;"),
              "");
  }
  // Another program commits all the while; each commit adds the same id to both tables.
  std::atomic<bool> done{false};
  std::atomic<long> commits{0};
  // Each commit inserts one id, counting up from 100000, into a and b in a single transaction; a
  // failed commit is rolled back, so every committed state holds the same ids in both tables.
  std::thread writer([&] {
    Db w(db);
    w.exec("PRAGMA synchronous=OFF");  // commits as fast as they come
    for (long id = 100000; !done.load(); ++id) {
      const std::string v = std::to_string(id);
      if (w.exec("BEGIN IMMEDIATE; INSERT INTO a VALUES (" + v + ", 'w'); INSERT INTO b VALUES (" + v +
                 ", 'w'); COMMIT")
              .empty()) {
        ++commits;
      } else {
        w.exec("ROLLBACK");
      }
    }
  });
  // The destructor stops and joins the writer on every way out of the test, a failed ASSERT
  // included, so the thread never outlives the locals it uses.
  struct Stop {
    std::atomic<bool>& done;
    std::thread& t;
    ~Stop() {
      done = true;
      t.join();
    }
  } stop{done, writer};
  // The backups start only once the writer has committed 20 times.
  while (commits.load() < 20)
    std::this_thread::sleep_for(5ms);

  ServiceProcess svc(dir_.path());
  // A copy that starts over at each commit may still find a quiet moment by chance; a few
  // runs make that unlikely.
  int n = 0;
  for (const char* format : {"native", "native", "native", "data"}) {
    SCOPED_TRACE(format);
    const fs::path dest = dir_ / (format + std::to_string(n++));
    const long before = commits.load();
    const auto events = run_case(svc, db, dest, {{"exportFormat", format}}, json::array({"a", "b"}));
    ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
    // The writer must have committed during the backup, so the backup did not hold it off.
    EXPECT_GT(commits.load(), before) << "the writer went on during the backup";
    std::vector<Row> ids_a, ids_b;
    if (std::string(format) == "native") {
      ids_a = query(dest / "busy.db", "SELECT id FROM a ORDER BY id");
      ids_b = query(dest / "busy.db", "SELECT id FROM b ORDER BY id");
    } else {
      ids_a = read_csv(dest / "busy" / "a.csv");
      ids_b = read_csv(dest / "busy" / "b.csv");
      // CSV rows are cut to their first cell, the id, so they compare like the native queries.
      for (auto* rows : {&ids_a, &ids_b}) {
        for (auto& r : *rows)
          r.resize(1);
      }
    }
    EXPECT_GT(ids_a.size(), 20000u);
    // A copy read from one snapshot has the same ids in a and b; one that read the tables at
    // different moments would show writer ids in one and not the other.
    EXPECT_TRUE(ids_a == ids_b) << ids_a.size() << " rows in a, " << ids_b.size() << " in b";
  }
}

TEST_F(SqliteBackupTest, ChoicesThatCannotGiveAWorkingBackupAreRefusedBeforeWriting) {
  const fs::path db = dir_ / "awkward.sqlite";
  make_awkward_database(db);
  ServiceProcess svc(dir_.path());
  struct Case {
    const char* name;
    json options;
    json tables;
    const char* message;  // part of the final status; empty: the run completes
  };
  const std::vector<Case> cases = {
      {"nothing chosen, CSV", {}, json::array(), "No tables were chosen"},
      {"nothing chosen, native", {{"exportFormat", "native"}}, json::array(), "No tables were chosen"},
      {"a view without its table, CSV", {}, json::array({"item_names"}), "\"items\""},
      {"a view without its table, native",
       {{"exportFormat", "native"}},
       json::array({"item_names"}),
       "\"items\""},
      {"a view without its table, schema only",
       {{"backupMode", "schema"}},
       json::array({"item_names", "log"}),
       "\"items\""},
      // Its rows alone need no definition.
      {"the rows of a view alone", {{"backupMode", "data"}}, json::array({"item_names"}), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_ / ("out" + std::to_string(n++));
    const auto events = run_case(svc, db, dest, c.options, c.tables);
    ASSERT_FALSE(events.empty());
    const std::string status = events.back().value("status", "");
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(events.back().value("isComplete", false)) << status;
      // read_csv counts the header: items' four rows, ids 1, 2, 5 and 9, plus the header make
      // five.
      EXPECT_EQ(read_csv(dest / "awkward" / "item_names.csv").size(), 5u);
      continue;
    }
    EXPECT_TRUE(events.back().value("isError", false)) << status;
    EXPECT_NE(status.find(c.message), std::string::npos) << status;
    EXPECT_TRUE(list_folder(dest).empty()) << ::testing::PrintToString(list_folder(dest));
  }
}

// SQLite keeps dates as text or as numbers under any declared type: a declared date or time
// type is taken at its word, a text column by its values; numbers under another type are no
// dates, nor is numeric text, which SQLite's date functions would read as a Julian day.
TEST_F(SqliteBackupTest, ADateFilterTakesTheColumnsThatHoldDatesAndRefusesTheRest) {
  const fs::path db = dir_ / "dated.sqlite";
  {
    Db d(db);
    ASSERT_EQ(d.exec(R"SQL(
      CREATE TABLE t (stamp DATETIME, iso TEXT, untyped, mixed VARCHAR(20), numeric_text TEXT,
                      secs INTEGER, price REAL, raw BLOB);
      INSERT INTO t VALUES
        (1709251200, '2024-03-01', '2024-03-01 10:00:00', '2024-03-01', '5.1', 1709251200, 1.5, x'00'),
        (1735689600, '2025-01-01T00:00:00Z', NULL, 'soon', '2451545', 1735689600, 2.0, NULL),
        (NULL, NULL, '2024-06-30', NULL, NULL, NULL, NULL, NULL);
      CREATE TABLE u (mixed TEXT);
      INSERT INTO u VALUES ('2024-01-01'), ('');
    )SQL"),
              "");
  }
  ServiceProcess svc(dir_.path());
  struct Case {
    const char* column;
    json tables;
    long long rows;         // rows kept in 2024; -1: refused
    const char* message{};  // part of the refusal
  };
  // iso keeps row 1 only, the 2025 value and the NULL falling out; untyped keeps rows 1 and 3;
  // mixed holds 'soon', and in u an empty text, so it is refused; numeric_text holds numbers as
  // text, secs and price hold numbers under non-date types, and raw holds blobs.
  const std::vector<Case> cases = {
      {"stamp", {"t"}, 1},
      {"iso", {"t"}, 1},
      {"untyped", {"t"}, 2},
      {"mixed", {"t"}, -1, "The column \"mixed\" of the table \"t\" holds no dates"},
      {"mixed", {"t", "u"}, -1, "The column \"mixed\" of the tables \"t\", \"u\" holds no dates"},
      {"numeric_text", {"t"}, -1, "\"numeric_text\" of the table \"t\""},
      {"secs", {"t"}, -1, "\"secs\" of the table \"t\""},
      {"price", {"t"}, -1, "\"price\" of the table \"t\""},
      {"raw", {"t"}, -1, "\"raw\" of the table \"t\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    const fs::path dest = dir_ / ("out" + std::to_string(n++));
    const json options = {{"backupMode", "data"},
                          {"enableDateFilter", true},
                          {"dateColumn", c.column},
                          {"fromDate", "2024-01-01"},
                          {"toDate", "2024-12-31"}};
    const auto events = run_case(svc, db, dest, options, c.tables);
    ASSERT_FALSE(events.empty());
    const std::string status = events.back().value("status", "");
    if (c.rows >= 0) {
      ASSERT_TRUE(events.back().value("isComplete", false)) << status;
      // t.csv is read in each passing case, and rows + 1 counts its header.
      EXPECT_EQ(read_csv(dest / "dated" / "t.csv").size(), static_cast<std::size_t>(c.rows + 1));
      continue;
    }
    EXPECT_TRUE(events.back().value("isError", false)) << status;
    EXPECT_NE(status.find(c.message), std::string::npos) << status;
    EXPECT_TRUE(list_folder(dest).empty()) << ::testing::PrintToString(list_folder(dest));
  }
}

TEST_F(SqliteBackupTest, TheRunLogHasEachLineOnceAndTheBarFollowsTheWorkDone) {
  const fs::path db = dir_ / "big.db";
  make_big_table(db, 40000);
  {
    Db d(db);
    ASSERT_EQ(d.exec("CREATE TABLE small (v); INSERT INTO small VALUES (1);"), "");
  }
  ServiceProcess svc(dir_.path());
  for (const char* compression : {"zip", "7zip"}) {
    SCOPED_TRACE(compression);
    const auto events =
        stream_backup(svc, sqlite_backup_request(db, dir_ / compression, {{"compression", compression}},
                                                 json::array({"big", "small"})));
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
    auto runs = svc.get("/api/backup/runs");
    ASSERT_TRUE(runs);
    const std::string id = json::parse(runs->body).at(0).at("id").get<std::string>();  // newest first
    // The bar only moves forward. A ZIP is written while the rows are exported, so the rows
    // move it nearly to the end; 7-Zip packs the files afterwards, over a stretch of its own.
    int last = 0, pack_first = -1, pack_last = -1, export_last = -1;
    for (const auto& e : events) {
      const int p = e.value("progress", 0);
      // Progress may repeat but never drop below an earlier event's.
      EXPECT_GE(p, last) << e.dump();
      last = p;
      const std::string status = e.value("status", "");
      if (status.starts_with("Compressing")) {
        if (pack_first < 0) pack_first = p;
        pack_last = p;
      }
      if (status.starts_with("Exporting table \"big\"")) {
        export_last = p;
        // Where the run is: the rows of the table and the bytes written.
        if (status.find(" rows, ") != std::string::npos) {
          EXPECT_NE(status.find(" of 40000 rows, "), std::string::npos) << status;
          EXPECT_NE(status.find(" bytes written"), std::string::npos) << status;
        }
      }
    }
    // For ZIP the last export status of big stands at 80 or more and packing starts at 90 or
    // later; for 7z export ends and packing starts by 45, and packing reaches at least 90.
    if (std::string(compression) == "zip") {
      EXPECT_GE(export_last, 80);
      EXPECT_GE(pack_first, 90);
    } else {
      EXPECT_LE(export_last, 45);
      EXPECT_LE(pack_first, 45);
      EXPECT_GE(pack_last, 90);
    }

    auto logs = svc.get("/api/logs/" + id);
    ASSERT_TRUE(logs);
    std::map<std::string, int> seen;
    std::istringstream lines(json::parse(logs->body)["logs"].get<std::string>());
    for (std::string line; std::getline(lines, line);) {
      // The message after the time stamp and level.
      const auto at = line.find("] ");
      ++seen[at == std::string::npos ? line : line.substr(at + 2)];
    }
    // More than three distinct messages, so the log holds more than a start and an end.
    EXPECT_EQ(seen.size() > 3, true);
    // Each message must appear once; a message logged twice counts 2 and fails here.
    for (const auto& [line, count] : seen)
      EXPECT_EQ(count, 1) << line;
  }
}

TEST_F(SqliteBackupTest, TheTableListOffersNoInnerTablesOfVirtualTables) {
  const fs::path db = dir_ / "awkward.sqlite";
  make_awkward_database(db);
  ServiceProcess svc(dir_.path());
  auto res = svc.post("/api/tables", sqlite_config(db));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The list must be exactly these ten names in this order: tables, the view and the virtual
  // tables, with no shadow table such as docs_data or boxes_node.
  EXPECT_EQ(json::parse(res->body), json::parse(R"(["a/b", "a_b", "boxes", "docs", "item_names", "items",
                                                   "log", "odd", "plain", "strict_t"])"));
}

}  // namespace
