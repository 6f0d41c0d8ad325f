/*
 * Implements the Source methods that server engines share, on top of the engine's hooks.
 * column_info() feeds the column listing, the date check and the export's column list, and where()
 * builds the count query whose bounds count() binds. dump() writes the native file, which is then
 * made readable by its owner alone and its size logged.
 */
#include "engines/server_source.hpp"

#include <sys/stat.h>

namespace kestro::service {

std::vector<std::string> ServerSource::columns(const TableInfo& table) {
  std::vector<std::string> out;
  for (const auto& c : column_info(table))
    out.push_back(c.name);
  return out;
}

bool ServerSource::holds_dates(const TableInfo& table, const std::string& column) {
  for (const auto& c : column_info(table)) {
    // The first listed column of that name decides; a name no column has gives false.
    if (c.name == column) return date_type(c);
  }
  return false;
}

long long ServerSource::count_rows(const TableInfo& table, const std::optional<DateFilter>& filter) {
  std::vector<std::string> params;
  // With no filter where() adds "" and nothing to params, so the whole table is counted.
  const std::string sql = "SELECT COUNT(*) FROM " + table.sql + where(filter, params);
  return count(table, sql, params);
}

std::vector<ServerSource::Column> ServerSource::export_columns(const TableInfo& table, CsvFile& file,
                                                               std::vector<std::string>& header) {
  file.table = table.name;
  file.type = table.type;
  std::vector<Column> out;
  for (auto& c : column_info(table)) {
    if (c.generated) continue;
    header.push_back(c.name);
    // header, file.columns and the returned list stay aligned, index for index.
    file.columns.push_back({c.name, c.declared});
    out.push_back(std::move(c));
  }
  // Reached for a table with no columns or with only generated ones.
  if (out.empty()) throw SourceError("The table " + table.name + " has no columns to export");
  return out;
}

fs::path ServerSource::native_backup(const NativeRequest& request, const std::atomic<bool>& stop,
                                     const StepFn& report, const LogFn& log) {
  report(5, "Writing the native dump...");
  const fs::path file = dump(request, stop, report, log);
  ::chmod(file.c_str(), 0600);
  log("INFO", "Native dump written (" + std::to_string(fs::file_size(file)) + " bytes)");
  return file;
}

}  // namespace kestro::service
