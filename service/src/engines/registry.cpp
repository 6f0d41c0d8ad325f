#include "engines/registry.hpp"

#include "engines/sqlite/sqlite_source.hpp"
#include "records/records.hpp"

namespace kestro::service {
namespace {

// SQLite through the common interface; its own backup steps stay in backup.cpp.
class SqliteAdapter : public Source {
 public:
  explicit SqliteAdapter(const std::string& path) : db_(path) {}
  std::vector<TableInfo> tables_and_views() override { return db_.tables_and_views(); }
  std::vector<std::string> columns(const TableInfo& t) override { return db_.columns(t); }
  long long count_rows(const TableInfo& t, const std::optional<DateFilter>& f) override {
    return db_.count_rows(t, f);
  }
  long long total_rows(const TableInfo& t) override { return db_.total_rows(t); }
  ojson page(const TableInfo& t, long long page, long long size) override { return db_.page(t, page, size); }
  std::shared_ptr<void> snapshot() override { return std::make_shared<SqliteSource::Snapshot>(db_); }
  std::optional<std::string> view_missing_source(const std::vector<TableInfo>& chosen) override {
    return db_.view_missing_source(chosen);
  }
  std::string schema_sql(const std::vector<TableInfo>& chosen) override { return db_.schema_sql(chosen); }
  long long export_csv(const TableInfo& t, const std::optional<DateFilter>& f, int fd,
                       const std::atomic<bool>& stop, const ProgressFn& progress, CsvFile& file) override {
    return db_.export_csv(t, f, fd, stop, progress, file);
  }
  void check_native_tool() override {}
  fs::path native_backup(const NativeRequest&, const std::atomic<bool>&, const StepFn&,
                         const LogFn&) override {
    throw SourceError("internal: SQLite native copies are made by the backup itself");
  }
  std::string file_stem() const override { return fs::path(db_.path()).stem().string(); }
  std::string database_name() const override { return fs::path(db_.path()).filename().string(); }
  std::string identity() const override {
    std::error_code ec;
    return "SQLite:" + fs::weakly_canonical(db_.path(), ec).string();
  }
  SqliteSource* sqlite() override { return &db_; }

 private:
  SqliteSource db_;
};

}  // namespace

bool is_served_kind(const std::string& kind) {
  return kind == "SQLite" || kind == "PostgreSQL" || kind == "MySQL" || kind == "MariaDB" ||
         kind == "Firebird" || kind == "Other / ODBC";
}

std::unique_ptr<Source> open_source(const ojson& config) {
  const std::string kind = config.value("databaseType", std::string());
  if (kind == "SQLite") return std::make_unique<SqliteAdapter>(config.value("filePath", std::string()));
  if (kind == "PostgreSQL") return open_postgres(config);
  if (kind == "MySQL" || kind == "MariaDB") return open_mariadb(config);
  if (kind == "Firebird") return open_firebird(config);
  if (kind == "Other / ODBC") return open_odbc(config);
  throw SourceError(not_supported_kind(kind));
}

}  // namespace kestro::service
