// The native copy: SQLite's online backup of one snapshot, pruned where less was chosen.
#include <sys/stat.h>

#include <optional>

#include "engines/sqlite/sqlite_source.hpp"
#include "engines/sqlite/sqlite_sql.hpp"

namespace kestro::service {

using namespace sqlite;

void SqliteSource::copy_to(const std::string& target, const std::atomic<bool>& stop,
                           const std::function<void(double)>& progress) const {
  sqlite3* dest = nullptr;
  if (sqlite3_open_v2(target.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string message = dest ? sqlite3_errmsg(dest) : "out of memory";
    sqlite3_close(dest);
    throw SourceError("cannot create the native copy: " + message);
  }
  // The read transaction stays open across the steps: the copy is of one moment, and
  // commits of other programs meanwhile neither reach it nor restart it.
  std::optional<Snapshot> snapshot;
  try {
    snapshot.emplace(*this);
  } catch (...) {
    sqlite3_close(dest);
    throw;
  }
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", db_, "main");
  if (backup == nullptr) {
    const std::string message = sqlite3_errmsg(dest);
    sqlite3_close(dest);
    throw SourceError("SQLite's online backup could not start: " + message);
  }
  int rc = SQLITE_OK;
  bool stopped = false;
  do {
    rc = sqlite3_backup_step(backup, 1024);
    const int total = sqlite3_backup_pagecount(backup);
    if (total > 0) progress(1.0 - static_cast<double>(sqlite3_backup_remaining(backup)) / total);
    if (stop.load()) {
      stopped = true;
      break;
    }
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(backup);
  snapshot.reset();
  std::string message = sqlite3_errmsg(dest);
  if (!stopped && rc == SQLITE_DONE) {
    // A copy of a WAL database would be WAL too, which a reader without write access
    // to its folder cannot open.
    char* error = nullptr;
    if (sqlite3_exec(dest, "PRAGMA journal_mode=DELETE", nullptr, nullptr, &error) != SQLITE_OK) {
      message = error ? error : sqlite3_errmsg(dest);
      rc = SQLITE_ERROR;
    }
    sqlite3_free(error);
  }
  sqlite3_close(dest);
  if (stopped) throw Stopped();
  if (rc != SQLITE_DONE) throw SourceError("SQLite's online backup failed: " + message);
}

fs::path SqliteSource::native_backup(const NativeRequest& request, const std::atomic<bool>& stop,
                                     const StepFn& report, const LogFn& log) {
  // Not even a copy of data alone: the index would hold the text of a table left out.
  if (auto missing = missing_content_table(request.chosen)) throw SourceError(*missing);
  const fs::path copy = request.folder / (request.base + ".db");
  const bool whole = request.whole_database && request.mode == "both" && request.filters.empty();
  // The copy takes the bar up to `done_at`, or three quarters of it when pruning follows.
  const int done_at = request.done_at;
  const int copied = whole ? done_at : 5 + (done_at - 5) * 3 / 4;
  const std::string copying = "Copying the database with SQLite's online backup...";
  report(5, copying);
  copy_to(copy.string(), stop, [&](double f) { report(5 + static_cast<int>(f * (copied - 5)), copying); });
  if (!whole) {
    report(copied, "Keeping only the chosen tables and rows...");
    prune_copy(copy.string(), request.chosen, request.filters, request.mode, stop);
  }
  ::chmod(copy.c_str(), 0600);
  log("INFO", "Native copy written (" + std::to_string(fs::file_size(copy)) + " bytes)");
  return copy;
}

}  // namespace kestro::service
