// Pruning a native copy down to the chosen tables, rows and content.
#include <set>

#include "engines/sqlite/sqlite_source.hpp"
#include "engines/sqlite/sqlite_sql.hpp"

namespace kestro::service {

using namespace sqlite;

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
    for (const auto& t : keep) {
      if (t.type != "table") continue;
      if (mode == "schema") {
        exec(db, "DELETE FROM " + quote_identifier(t.name));
        continue;
      }
      for (const auto& [table, filter] : filters) {
        if (table != t.name) continue;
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
    for (const auto& sql : triggers_to_restore) {
      Statement s(db, sql);  // one statement, prepared alone
      s.step();
    }
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

}  // namespace kestro::service
