#include "stores/publish.hpp"

#include <algorithm>
#include <set>

#include "core/errors.hpp"

namespace kestro::service {
namespace {

void apply_retention(Destination& d, BackupLedger& ledger, const PublishJob& job, const std::string& keep,
                     const LogLine& log) {
  // Bounded, so that the cut-off is a time the clock can hold and never lies in the future.
  const long long days = std::clamp(job.retention_days, 1LL, kMaxRetentionDays);
  const TimePoint cutoff = now() - std::chrono::hours(24) * days;
  const std::string folder = d.location();
  const std::string inside = d.path_of("");
  int deleted = 0;
  for (const auto& e : ledger.backups()) {
    if (e.folder != folder || e.database != job.database || e.path == keep || e.created >= cutoff) continue;
    if (e.path.size() <= inside.size() || e.path.compare(0, inside.size(), inside) != 0) continue;
    std::string name = e.path.substr(inside.size());
    const bool is_folder = !name.empty() && name.back() == '/';
    if (is_folder) name.pop_back();
    // Only ever something directly inside the destination's folder.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    try {
      switch (d.remove_old(name, is_folder, log)) {
        case Destination::Removed::Deleted:
          ++deleted;
          log("INFO", "Retention: deleted the old backup " + e.path);
          break;
        case Destination::Removed::LeftAlone:
          log("WARN", "Retention: " + e.path + " is no longer a backup file; left alone");
          break;
        case Destination::Removed::Gone:
          break;
      }
      ledger.remove_backup(e.path);
    } catch (const RemoteError& err) {
      log("WARN", std::string("Retention: cannot delete ") + e.path + ": " + err.what());
    }
  }
  log("INFO", "Retention (" + std::to_string(days) + " days): " + std::to_string(deleted) +
                  " old backup(s) deleted" + d.on_where());
}

// What runs of this service left at the destination when they were killed or lost the store
// mid-upload goes once the data folder knows that the run is over. What a run still works on
// (this one, another of this service, one of another service sharing the data folder), what a
// run the data folder does not know left, and every other name stay.
void remove_leftovers(Destination& d, const BackupLedger& ledger, const PublishJob& job, const LogLine& log) {
  for (const auto& left : d.leftovers()) {
    if (left.run == job.run_id || !ledger.run_over(left.run)) continue;
    try {
      d.remove_leftover(left.name);
      log("INFO", "Removed " + d.path_of(left.name) + ", left behind by the run " + left.run);
    } catch (const RemoteError& e) {
      log("WARN",
          "Cannot remove " + d.path_of(left.name) + ", left behind by the run " + left.run + ": " + e.what());
    }
  }
}

}  // namespace

Published publish_backup(Destination& d, const PublishJob& job, BackupLedger& ledger,
                         const PublishEvents& events) {
  const auto& log = events.log;
  // The final name, checked against what is there: without overwrite nothing there is
  // replaced; with it only what the destination may replace.
  events.report(events.from, d.publish_step());
  try {
    remove_leftovers(d, ledger, job, log);
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& e) {
    // The backup does not depend on it; the next run tries again.
    log("WARN", std::string("What earlier runs left behind could not be looked for: ") + e.what());
  }
  const auto present_list = d.names(job.base);
  const std::set<std::string> present(present_list.begin(), present_list.end());
  std::string name;
  for (int k = 1; k < 10000 && name.empty(); ++k) {
    const std::string candidate = job.base + (k > 1 ? "_" + std::to_string(k) : "") + job.ext;
    bool replacing = false;
    if (present.count(candidate)) {
      if (!job.overwrite) continue;
      const auto own = [&] {
        const std::string path = d.kept_path(candidate, job.is_folder);
        const auto list = ledger.backups();
        return std::any_of(list.begin(), list.end(), [&](const BackupEntry& e) { return e.path == path; });
      };
      if (!d.may_replace(candidate, job.is_folder, own)) {
        log("WARN", d.not_replacing(candidate));
        continue;
      }
      replacing = true;
    }
    if (d.place(job, candidate, replacing, events)) name = candidate;
  }
  if (name.empty()) throw RemoteError(d.no_free_name());

  // The backup is saved under its final name: what fails from here on is said, but does not
  // make the run a failure.
  const std::string where = d.path_of(name);
  const std::string kept = d.kept_path(name, job.is_folder);
  try {
    ledger.add_backup({kept, d.location(), job.database, now(), job.run_id});
  } catch (const std::exception& e) {
    log("WARN", std::string("The backup could not be recorded for retention: ") + e.what());
    return {where, " (it could not be recorded, so retention will not delete it)"};
  }
  if (job.retention) {
    events.report(events.to, "Applying the retention policy" + d.on_where() + "...");
    try {
      apply_retention(d, ledger, job, kept, log);
    } catch (const Stopped&) {
      throw;
    } catch (const std::exception& e) {
      log("WARN", std::string("Retention could not be applied: ") + e.what());
      return {where, " (retention could not be applied)"};
    }
  }
  return {where, ""};
}

}  // namespace kestro::service
