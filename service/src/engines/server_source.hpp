// What the engines on a database server (PostgreSQL, MySQL and MariaDB, Firebird, ODBC)
// share: their column listing, the row count, the export's column list, and a native backup
// written by the server's own dump tool.
#pragma once

#include "engines/source.hpp"

namespace kestro::service {

// A column of a table as the engine lists it.
struct TableColumn {
  std::string name;
  std::string declared;    // the type as the table declares it
  bool generated = false;  // computed by the database from other columns
  bool not_null = false;
  long long type = 0;  // the engine's own code of the type, where it has one
};

class ServerSource : public Source {
 public:
  std::vector<std::string> columns(const TableInfo& table) final;
  // By date_type() of the column as column_info() lists it.
  bool holds_dates(const TableInfo& table, const std::string& column) final;
  long long count_rows(const TableInfo& table, const std::optional<DateFilter>& filter) final;
  // Runs dump() between the steps every dump tool's backup shows.
  fs::path native_backup(const NativeRequest& request, const std::atomic<bool>& stop, const StepFn& report,
                         const LogFn& log) final;

 protected:
  using Column = TableColumn;
  // The table's columns in their order.
  virtual std::vector<Column> column_info(const TableInfo& table) = 0;
  // Whether the engine's date filter reads a column of this type as a date (a date or a
  // time stamp; neither a time of day nor a text that may hold one).
  virtual bool date_type(const Column& column) const = 0;
  // " WHERE ..." for a date filter ("" without one); the bounds to bind are added to `params`.
  virtual std::string where(const std::optional<DateFilter>& filter, std::vector<std::string>& params) = 0;
  // The number the one-row query `sql` (on `table`) gives, with `params` bound.
  virtual long long count(const TableInfo& table, const std::string& sql,
                          const std::vector<std::string>& params) = 0;
  // The columns of a table's CSV: the stored ones (a generated column is computed again on
  // restore). Fills `file`'s table, type and columns and `header`; SourceError when there are none.
  std::vector<Column> export_columns(const TableInfo& table, CsvFile& file, std::vector<std::string>& header);

  // Writes the dump into request.folder with the engine's tool and returns its path.
  virtual fs::path dump(const NativeRequest& request, const std::atomic<bool>& stop, const StepFn& report,
                        const LogFn& log) = 0;
};

}  // namespace kestro::service
