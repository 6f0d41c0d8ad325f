/*
 * Builds the JSON manifest of a CSV backup from the engine and database names, flags for the
 * optional SQL scripts and one CsvFile per written file. Each optional script key holds its file
 * name or null, and restoreOrder lists the steps a restore follows. The csv and values blocks
 * describe in words the cell forms CsvWriter writes. The files list gives each file's table, type,
 * row id column, columns and row count.
 */
#include "backup/csv/csv_manifest.hpp"

#include "backup/csv/csv_writer.hpp"

namespace kestro::service {

ojson csv_manifest(const std::string& engine, const std::string& database, bool has_schema,
                   bool has_schema_after, const std::vector<CsvFile>& files, bool has_data_after) {
  ojson m = ojson::object();
  m["format"] = "kestro-csv";
  m["version"] = 1;
  m["engine"] = engine;
  m["database"] = database;
  m["schema"] = has_schema ? ojson(kSchemaFile) : ojson(nullptr);
  m["schemaAfterRows"] = has_schema_after ? ojson(kSchemaAfterFile) : ojson(nullptr);
  m["dataAfterRows"] = has_data_after ? ojson(kDataAfterFile) : ojson(nullptr);
  // How the files go back into an empty database, in this order.
  auto order = ojson::array();
  // Schema comes first, then the table files, then data-after, with schema-after last; for example
  // a schema, one file and schema-after give [schema.sql, files, schema-after.sql].
  if (has_schema) order.push_back(kSchemaFile);
  if (!files.empty()) order.push_back("files");
  if (has_data_after) order.push_back(kDataAfterFile);
  if (has_schema_after) order.push_back(kSchemaAfterFile);
  m["restoreOrder"] = std::move(order);
  m["csv"] = {
      {"encoding", "UTF-8"}, {"separator", ","}, {"quote", "\""}, {"lineEnd", "\r\n"}, {"header", true}};
  // The blob text is built from kBlobPrefix, so it names the same prefix CsvWriter::blob writes.
  m["values"] = {{"null", "an empty field without quotes"},
                 {"text", "always in double quotes, a quote inside doubled; the empty text is \"\""},
                 {"integer", "decimal digits with an optional leading '-', no quotes"},
                 {"real",
                  "the shortest decimal that reads back as the same double, with a '.' or an "
                  "exponent, no quotes; infinities are Inf and -Inf"},
                 {"decimal", "an exact number as the database gives it, no quotes"},
                 {"blob", std::string("\"") + kBlobPrefix +
                              "\" and the standard base64 of the bytes with padding, no quotes"}};
  auto list = ojson::array();
  for (const auto& f : files) {
    ojson e = ojson::object();
    e["file"] = f.file;
    e["table"] = f.table;
    e["type"] = f.type;
    // An empty rowid is written as null, meaning there is no row id to keep.
    e["rowid"] = f.rowid.empty() ? ojson(nullptr) : ojson(f.rowid);
    auto cols = ojson::array();
    for (const auto& c : f.columns)
      cols.push_back({{"name", c.name}, {"type", c.type}});
    e["columns"] = std::move(cols);
    e["rows"] = f.rows;
    list.push_back(std::move(e));
  }
  m["files"] = std::move(list);
  return m;
}

}  // namespace kestro::service
