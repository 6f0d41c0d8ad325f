// Reading a SQLite database: its tables and views, a page of rows, its schema as SQL,
// CSV export of a table and native copies through the online backup.
//
// Table and column names that come from a request are used only after they were found
// in the database's own list (and are then quoted); values always go in as bound
// parameters, so no request can change the SQL that runs.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "engines/source.hpp"

namespace kestro::service {

struct TableFacts;

class SqliteSource : public Source {
 public:
  // Opens the file read-only; SourceError when it is missing or no database.
  explicit SqliteSource(const std::string& path);
  ~SqliteSource() override;
  SqliteSource(const SqliteSource&) = delete;
  SqliteSource& operator=(const SqliteSource&) = delete;

  // The user's tables (virtual tables included, their inner tables left out) and views.
  std::vector<TableInfo> tables_and_views() override;
  std::vector<std::string> columns(const TableInfo& table) override;
  // SQLite keeps dates as text or as numbers under any declared type, so: a column whose
  // declared type names a date or a time (DATE, DATETIME, TIMESTAMP) holds dates, read as the
  // filter reads them (numbers as Unix seconds, texts by SQLite's date functions); a text
  // column (TEXT, VARCHAR, ... or no declared type, or ANY) holds dates when every value it
  // has is a date in ISO form (YYYY-MM-DD, a time after it allowed) or NULL; a column of
  // numbers or bytes under any other type holds none.
  bool holds_dates(const TableInfo& table, const std::string& column) override;

  long long count_rows(const TableInfo& table, const std::optional<DateFilter>& filter) override;
  // The number of rows of a table or view; remembered until the file changes on disk.
  long long total_rows(const TableInfo& table) override;
  // Rows page `page` (from 1) of `page_size`, as objects with their JSON types: a table's rows
  // in rowid order, read from a known rowid on, so that a deep page costs what the first does.
  ojson page(const TableInfo& table, long long page, long long page_size) override;

  std::shared_ptr<void> snapshot() override;

  // The file's application_id and user_version, the chosen tables and views, one "CREATE ..."
  // statement each, in an order an empty database accepts; after the rows, the tables'
  // indexes and the triggers of tables and views.
  SchemaSql schema_sql(const std::vector<TableInfo>& chosen) override;
  // The AUTOINCREMENT counters of the chosen tables (also at the end of the schema's after part).
  std::string data_after_sql(const std::vector<TableInfo>& chosen) override;

  // The message for the first chosen view that reads a table or view not chosen, or full-text
  // table that indexes a table not chosen, if any.
  std::optional<std::string> view_missing_source(const std::vector<TableInfo>& chosen) override;

  // One file of a CSV backup (format in csv_manifest.hpp): the row id first where the
  // table has one of its own, then every stored column (generated ones left out).
  // Fills `file` but for its name and returns the number of rows written.
  long long export_csv(const TableInfo& table, const std::optional<DateFilter>& filter, int fd,
                       const std::atomic<bool>& stop, const ProgressFn& progress, CsvFile& file) override;

  // The native copy needs no tool: SQLite's online backup makes it.
  void check_native_tool() override {}
  // A copy of the database as one snapshot ("<base>.db"), then, unless the whole database
  // was chosen as it is, pruned to the chosen tables, rows and content (prune_copy).
  fs::path native_backup(const NativeRequest& request, const std::atomic<bool>& stop, const StepFn& report,
                         const LogFn& log) override;

  std::string file_stem() const override;
  std::string database_name() const override;
  std::string identity() const override;

  // Holds one read transaction, so that everything read meanwhile is one snapshot of
  // the database however other programs write to it.
  class Snapshot {
   public:
    explicit Snapshot(const SqliteSource& source);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

   private:
    sqlite3* db_;
  };

  // The whole database, as one snapshot, through SQLite's online backup into a new file
  // at `target`, left in rollback-journal mode.
  void copy_to(const std::string& target, const std::atomic<bool>& stop,
               const std::function<void(double)>& progress) const;

  const std::string& path() const { return path_; }

 private:
  TableFacts facts(const TableInfo& table) const;

  sqlite3* db_ = nullptr;
  std::string path_;
};

// Turns the online copy at `path` into a copy of only `keep` (tables and views), with
// rows outside the filters removed, and the content chosen by `mode` ("schema": no
// rows; "data": tables and rows only; "both": everything). Triggers never fire, rows
// keep their row ids, and what is removed is overwritten on disk: a full-text index or an
// R-Tree that lost rows is made again from the rows kept, and a copy without rows has
// virtual tables as fresh as new ones and is vacuumed.
void prune_copy(const std::string& path, const std::vector<TableInfo>& keep,
                const std::vector<std::pair<std::string, DateFilter>>& filters, const std::string& mode,
                const std::atomic<bool>& stop);

}  // namespace kestro::service
