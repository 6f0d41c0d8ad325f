// One database to back up, whatever its engine: its tables and views, a page of rows,
// its schema as the engine's own DDL, CSV export of a table, and the engine's native
// dump. Each engine lives in a file of its own; open_source() picks one from a
// ConnectionConfig.
//
// A table named in a request is used only after it was found in the engine's own list
// (TableInfo comes from tables_and_views()); engines quote identifiers by their own rules
// and bind every value, so nothing a request says becomes SQL.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/csv/csv_manifest.hpp"
#include "backup/csv/csv_writer.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace kestro::service {

// A failure to be shown to the operator as it is.
class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TableInfo {
  std::string name;
  std::string type;  // "table" or "view"
  std::string sql;
  bool is_virtual = false;  // a virtual table (its inner tables are never listed)
  bool without_rowid = false;
};

// A date range on one column; empty bounds are open.
struct DateFilter {
  std::string column;  // already matched against the table's columns
  std::string from;
  std::string to;
};

// The schema of a CSV backup as the engine's own DDL, in two parts: what a restore runs
// before it loads the rows (schemas, types, sequences, tables) and what it runs after them
// (indexes, constraints, triggers and whatever else would refuse or slow the loading).
struct SchemaSql {
  std::string before;
  std::string after;  // empty when nothing needs to wait for the rows
};

using ProgressFn = std::function<void(long long rows_done)>;

using LogFn = std::function<void(const std::string& level, const std::string& text)>;
using StepFn = std::function<void(int percent, const std::string& step)>;

// What a native backup is asked to hold.
struct NativeRequest {
  fs::path folder;                // where the dump file goes (a private work folder)
  std::string base;               // file name without its extension
  std::vector<TableInfo> chosen;  // the tables and views to dump
  bool whole_database = true;     // every table was chosen
  std::string mode = "both";      // "schema", "data" or "both"
  std::vector<std::pair<std::string, DateFilter>> filters;
  int done_at = 95;  // the run's progress once the native files are written
};

class Source {
 public:
  virtual ~Source() = default;

  // Tables and views, by the names shown to the operator ("schema.table" where the
  // engine has schemas), system catalogues left out. TableInfo::sql is engine data.
  virtual std::vector<TableInfo> tables_and_views() = 0;
  std::optional<TableInfo> find(const std::string& name);
  virtual std::vector<std::string> columns(const TableInfo& table) = 0;
  // Whether the date filter can read `column` (one of the table's columns) as dates or time
  // stamps, by the type the table declares for it: a backup filtered by a column that holds
  // no dates is refused before anything is written.
  virtual bool holds_dates(const TableInfo& table, const std::string& column) = 0;
  virtual long long count_rows(const TableInfo& table, const std::optional<DateFilter>& filter) = 0;
  // The number of rows the preview shows with its pages; engines may remember it.
  virtual long long total_rows(const TableInfo& table) { return count_rows(table, std::nullopt); }
  // Rows page `page` (from 1): objects from column name to a JSON value that keeps the
  // value exact (big integers and decimals as text, binary as base64, times as ISO text).
  virtual ojson page(const TableInfo& table, long long page, long long page_size) = 0;

  // The databases the server offers, for the connection test (empty where none).
  virtual std::vector<std::string> databases() { return {}; }

  // Holds one consistent, read-only view of the database while it is kept: everything a
  // backup reads meanwhile is from the same moment.
  virtual std::shared_ptr<void> snapshot() = 0;

  // The message for the first chosen view that reads a table or view not chosen, if any.
  virtual std::optional<std::string> view_missing_source(const std::vector<TableInfo>&) {
    return std::nullopt;
  }

  // The chosen tables that a snapshot does not hold (those of a storage engine without
  // transactions): each is read as it is at the moment it is read. Empty where every table is.
  virtual std::vector<std::string> outside_snapshot(const std::vector<TableInfo>&) { return {}; }

  virtual SchemaSql schema_sql(const std::vector<TableInfo>& chosen) = 0;
  // What a restore of a data-only CSV backup runs once the rows are in, for what the rows do
  // not carry (sequences' current values); "" when nothing. Asked inside the snapshot.
  virtual std::string data_after_sql(const std::vector<TableInfo>& chosen) {
    (void)chosen;
    return {};
  }
  // One file of a CSV backup in the common format (csv_manifest.hpp). Fills `file` but
  // for its name and returns the number of rows written.
  virtual long long export_csv(const TableInfo& table, const std::optional<DateFilter>& filter, int fd,
                               const std::atomic<bool>& stop, const ProgressFn& progress, CsvFile& file) = 0;

  // The native dump: throws SourceError naming the tool when it is not installed.
  virtual void check_native_tool() = 0;
  // Writes the engine's own backup into request.folder, readable by its owner alone, and
  // returns its path. Reports its steps (from 5 up to request.done_at) and logs its size.
  virtual fs::path native_backup(const NativeRequest& request, const std::atomic<bool>& stop,
                                 const StepFn& report, const LogFn& log) = 0;

  // A name for the backup's files ("shop" for the database "shop").
  virtual std::string file_stem() const = 0;
  // The database's name as the manifest records it.
  virtual std::string database_name() const = 0;
  // Tells this database apart from others for retention ("PostgreSQL:host:5432/shop").
  virtual std::string identity() const = 0;

  // The run's log, for what an engine says of a backup beyond its steps (what it took along
  // or left out, and why).
  void log_to(LogFn log) { log_ = std::move(log); }

 protected:
  void log(const std::string& level, const std::string& text) const {
    if (log_) log_(level, text);
  }

 private:
  LogFn log_;
};

// ---- helpers the engines share ----

// Counts one row written to a table's CSV; every 16,384 rows it honours a stop and reports
// progress. Inline: it runs once per row.
inline void count_exported_row(long long& rows, const std::atomic<bool>& stop, const ProgressFn& progress) {
  if ((++rows & 0x3fff) != 0) return;
  if (stop.load()) throw Stopped();
  progress(rows);
}
// Ends a table's CSV: flushes the writer (a failed write becomes a SourceError), honours a stop
// and records the row count in `file`. Returns the row count.
long long finish_export(CsvWriter& out, long long rows, const std::atomic<bool>& stop, CsvFile& file);

// `name` as a delimited identifier: between two `quote` characters, each of them inside it
// doubled. SQL's own rule uses the double quote; an engine that delimits with another
// character passes it.
std::string quote_identifier(const std::string& name, char quote = '"');

// The condition of a date filter on `date` (the filtered column's value as a date): on or
// after `from` and on or before `to` where they are given, any date where neither is.
// `bound_from` and `bound_to` give the SQL of each bound (and bind its value); `to_compare`
// is "<" where `bound_to` gives the day after.
std::string date_condition(const DateFilter& filter, const std::string& date,
                           const std::function<std::string(const std::string&)>& bound_from,
                           const std::function<std::string(const std::string&)>& bound_to,
                           const std::string& to_compare = "<=");

// The JSON value of an integer given as decimal text: a number within +-2^53, text beyond.
ojson exact_integer(const std::string& text);

}  // namespace kestro::service
