// Pruning a native copy down to the chosen tables, rows and content.
#include <set>

#include "engines/sqlite/sqlite_source.hpp"
#include "engines/sqlite/sqlite_sql.hpp"

namespace kestro::service {

using namespace sqlite;

namespace {

// Makes a virtual table again from its own CREATE statement, so that nothing of what it held
// stays in its inner tables: what a new table is, with an FTS5 table's settings, and with
// `rows` its present rows put back.
void renew_virtual_table(sqlite3* db, const SchemaObject& o, const VirtualTableDefinition& d, bool rows) {
  const std::string name = quote_identifier(o.name);
  const std::string create = create_statement(o);
  const bool settings = d.module == "fts5";
  if (settings) {
    exec(db, "CREATE TEMP TABLE kestro_settings AS SELECT k, v FROM main." +
                 quote_identifier(o.name + "_config") + " WHERE k <> 'version'");
  }
  if (rows) exec(db, "CREATE TEMP TABLE kestro_rows AS SELECT * FROM main." + name);
  exec(db, "DROP TABLE main." + name);
  {
    Statement s(db, create);  // one statement, prepared alone
    s.step();
  }
  if (settings) {
    exec(db, "INSERT INTO main." + name + "(" + name + ", rank) SELECT k, v FROM temp.kestro_settings");
    exec(db, "DROP TABLE temp.kestro_settings");
  }
  if (rows) {
    exec(db, "INSERT INTO main." + name + " SELECT * FROM temp.kestro_rows");
    exec(db, "DROP TABLE temp.kestro_rows");
  }
}

}  // namespace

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
    // A full-text table whose text is another table's has the rows that table keeps.
    const auto external = [](const TableInfo& t) {
      return t.is_virtual && virtual_table_definition(t.sql).content_table().has_value();
    };
    std::set<std::string> filtered;
    for (const auto& t : keep) {
      if (t.type != "table") continue;
      // A virtual table without rows is made again below.
      if (mode == "schema") {
        if (!t.is_virtual) exec(db, "DELETE FROM " + quote_identifier(t.name));
        continue;
      }
      if (external(t)) continue;
      for (const auto& [table, filter] : filters) {
        if (table != t.name) continue;
        filtered.insert(t.name);
        auto [cond, values] = filter_condition(filter);
        Statement s(db, "DELETE FROM " + quote_identifier(t.name) + " WHERE NOT coalesce((" + cond + "), 0)",
                    values);
        s.step();
      }
      if (stop.load()) throw Stopped();
    }
    if (mode == "schema") {
      for (const auto& o : objects) {
        if (o.type == "table" && o.name == "sqlite_sequence") exec(db, "DELETE FROM sqlite_sequence");
      }
    }
    // What a virtual table removes stays in its inner tables (a full-text index keeps the
    // words of deleted rows, an R-Tree node the boxes): without rows it is made new, and one
    // that lost rows to the filter is made again from the rows kept.
    for (const auto& o : objects) {
      if (o.type != "table" || !o.is_virtual || !kept.count(o.name)) continue;
      const auto d = virtual_table_definition(o.sql);
      const bool external = d.content_table().has_value();
      const auto content = d.option("content");
      const bool contentless = content && content->empty();
      if (mode == "schema") {
        renew_virtual_table(db, o, d, false);
      } else if (d.full_text() && !contentless &&
                 (filtered.count(o.name) || (external && !filters.empty()))) {
        exec(db, "INSERT INTO " + quote_identifier(o.name) + "(" + quote_identifier(o.name) +
                     ") VALUES ('rebuild')");
      } else if (d.rtree() && filtered.count(o.name)) {
        renew_virtual_table(db, o, d, true);
      }
      if (stop.load()) throw Stopped();
    }
    for (const auto& sql : triggers_to_restore) {
      Statement s(db, sql);  // one statement, prepared alone
      s.step();
    }
    exec(db, "COMMIT");
    // Without rows nothing in the file needs its place: vacuumed, it holds nothing of the
    // rows the database had, not even in space they left free before the copy was made.
    if (mode == "schema") exec(db, "VACUUM");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

}  // namespace kestro::service
