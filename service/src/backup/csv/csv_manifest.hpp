// The manifest of a CSV backup: which file holds which table, its columns and rows, and how
// the cells are written (backup/csv/csv_writer.hpp), so that a backup can be loaded back from
// its files and the manifest alone.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"

namespace kestro::service {

inline constexpr const char* kManifestFile = "manifest.json";
inline constexpr const char* kSchemaFile = "schema.sql";
// What a restore runs after loading the rows (indexes, constraints, triggers), when any.
inline constexpr const char* kSchemaAfterFile = "schema-after.sql";
// What a restore of a data-only backup runs after loading the rows (sequences' values), when any.
inline constexpr const char* kDataAfterFile = "data-after.sql";

struct CsvColumn {
  std::string name;
  std::string type;  // as the database declares it; may be empty
};

// What the manifest says of one file.
struct CsvFile {
  std::string file;
  std::string table;
  std::string type;  // "table", "view" (rows of a view, not loaded back) or "virtual"
  // The header of the column that holds the row id: one of `columns` (an INTEGER PRIMARY
  // KEY), or, when it is none of them, an added first column. Empty: no row id to keep.
  std::string rowid;
  std::vector<CsvColumn> columns;  // the table's own written columns
  long long rows = 0;
};

// The manifest of a CSV backup (kManifestFile in the backup).
// `has_schema_after`: the backup holds kSchemaAfterFile, which a restore runs after the rows;
// `has_data_after`: it holds kDataAfterFile, which a restore runs after the rows too.
ojson csv_manifest(const std::string& engine, const std::string& database, bool has_schema,
                   bool has_schema_after, const std::vector<CsvFile>& files, bool has_data_after = false);

}  // namespace kestro::service
