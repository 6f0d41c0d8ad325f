// The schema of the chosen tables and views as SQL, and the check that each chosen view
// reads only what was chosen (and each full-text table indexes only what was).
#include <set>

#include "engines/sqlite/sqlite_source.hpp"
#include "engines/sqlite/sqlite_sql.hpp"

namespace kestro::service {

using namespace sqlite;

// Where the AUTOINCREMENT counters of the chosen tables stood, for a restore to go on from: the
// rows alone set them to their largest id, and the ids of rows deleted at the end would be
// handed out again. Never lowered below what the loaded rows already set.
std::string SqliteSource::data_after_sql(const std::vector<TableInfo>& chosen) {
  std::set<std::string> tables;
  for (const auto& t : chosen) {
    if (t.type != "view") tables.insert(t.name);
  }
  {
    Statement has(db_, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'sqlite_sequence'");
    if (!has.step()) return {};
  }
  std::string out;
  Statement s(db_, "SELECT name, seq FROM sqlite_sequence ORDER BY name");
  while (s.step()) {
    const auto* text = sqlite3_column_text(s.get(), 0);
    if (!text) continue;
    const std::string name = reinterpret_cast<const char*>(text);
    if (!tables.count(name)) continue;
    const std::string literal = quote_identifier(name, '\'');
    const std::string seq = std::to_string(sqlite3_column_int64(s.get(), 1));
    out += "UPDATE sqlite_sequence SET seq = max(seq, " + seq + ") WHERE name = " + literal + ";\n";
    out += "INSERT INTO sqlite_sequence(name, seq) SELECT " + literal + ", " + seq +
           " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = " + literal + ");\n";
  }
  if (!out.empty()) out = "-- The AUTOINCREMENT counters where they stood\n" + out;
  return out;
}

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
  std::string before = "-- Schema written by kestro-api from " + from + "\nPRAGMA foreign_keys=OFF;\n";
  // The file's own marks: what kind of file it is (a GeoPackage's 'GPKG') and its version.
  for (const char* mark : {"application_id", "user_version"}) {
    Statement s(db_, std::string("PRAGMA ") + mark);
    s.step();
    before +=
        std::string("PRAGMA ") + mark + " = " + std::to_string(sqlite3_column_int64(s.get(), 0)) + ";\n";
  }
  std::string after;
  auto emit = [](std::string& out, const SchemaObject& o) { out += create_statement(o) + ";\n"; };
  // Before the rows: the tables (a virtual table makes its inner tables itself), then the
  // views. After them: the indexes, built once, and the triggers, which may call functions
  // only the program that made the file has, or refuse a row loaded before the one it
  // refers to; a trigger may belong to a view.
  for (const auto& o : objects) {
    if (o.type == "table" && tables.count(o.name)) emit(before, o);
  }
  for (const auto& o : objects) {
    if (o.type == "view" && views.count(o.name)) emit(before, o);
  }
  for (const auto& o : objects) {
    if (o.type == "index" && !o.sql.empty() && tables.count(o.table)) emit(after, o);
  }
  for (const auto& o : objects) {
    if (o.type == "trigger" && (tables.count(o.table) || views.count(o.table))) emit(after, o);
  }
  if (!after.empty()) after = "-- Run once the rows are loaded: indexes and triggers\n" + after;
  after += data_after_sql(chosen);
  return {before, after};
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
  if (auto missing = missing_content_table(chosen)) return missing;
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
