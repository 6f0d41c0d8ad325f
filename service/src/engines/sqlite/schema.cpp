// The schema of the chosen tables and views as SQL, and the check that each chosen view
// reads only what was chosen.
#include <set>

#include "engines/sqlite/sqlite_source.hpp"
#include "engines/sqlite/sqlite_sql.hpp"

namespace kestro::service {

using namespace sqlite;

SchemaSql SqliteSource::schema_sql(const std::vector<TableInfo>& chosen) {
  std::set<std::string> tables, views;
  for (const auto& t : chosen)
    (t.type == "view" ? views : tables).insert(t.name);
  const auto objects = schema_objects(db_);
  // The file's name is the operator's, not SQL: a line break in it must not end the comment.
  std::string from = fs::path(path_).filename().string();
  for (char& c : from) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  std::string out = "-- Schema written by kestro-api from " + from + "\nPRAGMA foreign_keys=OFF;\n";
  auto emit = [&](const SchemaObject& o) { out += create_statement(o) + ";\n"; };
  // Tables first (a virtual table makes its inner tables itself), then their indexes,
  // the views, and last the triggers, which may belong to a view.
  for (const auto& o : objects) {
    if (o.type == "table" && tables.count(o.name)) emit(o);
  }
  for (const auto& o : objects) {
    if (o.type == "index" && !o.sql.empty() && tables.count(o.table)) emit(o);
  }
  for (const auto& o : objects) {
    if (o.type == "view" && views.count(o.name)) emit(o);
  }
  for (const auto& o : objects) {
    if (o.type == "trigger" && (tables.count(o.table) || views.count(o.table))) emit(o);
  }
  return {out, {}};
}

namespace {

struct ReadCollector {
  std::set<std::string> names;
};

int collect_reads(void* p, int action, const char* a1, const char*, const char*, const char* inner) {
  auto* c = static_cast<ReadCollector*>(p);
  if (action == SQLITE_READ && a1) c->names.insert(a1);
  if (inner) c->names.insert(inner);  // a view read on the way
  return SQLITE_OK;
}

}  // namespace

std::optional<std::string> SqliteSource::view_missing_source(const std::vector<TableInfo>& chosen) {
  std::set<std::string> have;
  for (const auto& t : chosen)
    have.insert(t.name);
  const auto objects = schema_objects(db_);
  for (const auto& o : objects) {
    if (o.shadow && have.count(o.owner)) have.insert(o.name);
  }
  for (const auto& v : chosen) {
    if (v.type != "view") continue;
    ReadCollector reads;
    sqlite3_set_authorizer(db_, collect_reads, &reads);
    std::string error;
    try {
      Statement s(db_, "SELECT * FROM main." + quote_identifier(v.name));
    } catch (const SourceError& e) {
      error = e.what();
    }
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    if (!error.empty()) return "The view \"" + v.name + "\" cannot be read: " + error;
    for (const auto& name : reads.names) {
      if (name == v.name || is_internal(name) || have.count(name)) continue;
      return "The view \"" + v.name + "\" reads \"" + name +
             "\", which is not among the chosen tables: choose it too, or leave the view out";
    }
  }
  return std::nullopt;
}

}  // namespace kestro::service
