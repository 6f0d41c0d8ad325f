#include "backup/backup.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "backup/archive/archive_writer.hpp"
#include "backup/archive/seven_zip_tool.hpp"
#include "backup/csv/csv_manifest.hpp"
#include "backup/csv/file_names.hpp"
#include "engines/registry.hpp"
#include "engines/source.hpp"
#include "stores/registry.hpp"
#include "stores/remote_publish.hpp"

namespace kestro::service {
namespace {

// Removes the run's temporary folder unless it was handed over.
struct WorkFolder {
  fs::path path;
  ~WorkFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

int create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw RunFailure("Cannot create " + path.string() + ": " + std::strerror(errno));
  return fd;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool is_registered_backup(DataFolder& store, const fs::path& path) {
  for (const auto& e : store.backups()) {
    if (e.path == path.string()) return true;
  }
  return false;
}

// Moves the finished artifact to its final name. Without `overwrite` nothing that
// exists is ever replaced (the kernel refuses it, so a file appearing meanwhile is safe
// too); the name then gets "_2", "_3", ... With `overwrite` a file of that name is
// replaced in one rename, and a folder only when it is one of this service's backups.
fs::path publish(const fs::path& artifact, bool is_folder, const fs::path& dest, const std::string& base,
                 const std::string& ext, bool overwrite, const fs::path& work, DataFolder& store,
                 const std::function<void(const std::string&, const std::string&)>& log) {
  for (int k = 1; k < 10000; ++k) {
    const fs::path target = dest / (base + (k > 1 ? "_" + std::to_string(k) : "") + ext);
    struct stat st {};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && overwrite) {
      if (!is_folder && S_ISREG(st.st_mode)) {
        if (::rename(artifact.c_str(), target.c_str()) != 0) {
          throw RunFailure("Cannot replace " + target.string() + ": " + std::strerror(errno));
        }
        log("INFO", "Replaced the existing file " + target.string());
        return target;
      }
      if (is_folder && S_ISDIR(st.st_mode) && is_registered_backup(store, target)) {
        const fs::path old = work / "replaced";
        if (::rename(target.c_str(), old.c_str()) != 0 || ::rename(artifact.c_str(), target.c_str()) != 0) {
          throw RunFailure("Cannot replace " + target.string() + ": " + std::strerror(errno));
        }
        log("INFO", "Replaced the earlier backup folder " + target.string());
        return target;  // the old folder goes with the work folder
      }
      log("WARN", "Not replacing " + target.string() +
                      ": it is not an earlier backup of this kind; using another name");
      continue;
    }
    if (exists) continue;
    int rc = ::renameat2(AT_FDCWD, artifact.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: the check above must do.
      rc = ::lstat(target.c_str(), &st) == 0 ? (errno = EEXIST, -1)
                                             : ::rename(artifact.c_str(), target.c_str());
    }
    if (rc == 0) return target;
    if (errno == EEXIST || errno == ENOTEMPTY) continue;
    throw RunFailure("Cannot save the backup as " + target.string() + ": " + std::strerror(errno));
  }
  throw RunFailure("No free file name for the backup in " + dest.string());
}

void apply_retention(DataFolder& store, const fs::path& dest, const std::string& database,
                     const fs::path& keep, long long days,
                     const std::function<void(const std::string&, const std::string&)>& log) {
  // Bounded, so that the cut-off is a time the clock can hold and never lies in the future.
  days = std::clamp(days, 1LL, kMaxRetentionDays);
  const TimePoint cutoff = now() - std::chrono::hours(24) * days;
  int deleted = 0;
  for (const auto& e : store.backups()) {
    if (e.folder != dest.string() || e.database != database || e.path == keep.string() ||
        e.created >= cutoff) {
      continue;
    }
    const fs::path p = e.path;
    // Only ever something directly inside the destination folder.
    if (p.parent_path() != dest) continue;
    struct stat st {};
    std::error_code ec;
    if (::lstat(p.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) {
        fs::remove(p, ec);
      } else if (S_ISDIR(st.st_mode)) {
        fs::remove_all(p, ec);
      } else {
        log("WARN", "Retention: " + p.string() + " is no longer a backup file; left alone");
      }
      if (ec) {
        log("WARN", "Retention: cannot delete " + p.string() + ": " + ec.message());
        continue;
      }
      if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        ++deleted;
        log("INFO", "Retention: deleted the old backup " + p.string());
      }
    }
    store.remove_backup(e.path);
  }
  log("INFO",
      "Retention (" + std::to_string(days) + " days): " + std::to_string(deleted) + " old backup(s) deleted");
}

}  // namespace

std::string run_backup(const BackupRequest& request, BackupContext& ctx) {
  const BackupOptions& o = request.options;
  const ojson& config = request.config;
  const std::string kind = config.at("databaseType").get<std::string>();
  const std::string display = database_display_name(config);
  ctx.report(0, "Preparing the backup of " + display + "...");

  if (!is_served_kind(kind)) {
    throw RunFailure(not_supported_kind(kind));
  }
  // A backup for a remote store is made in the service's own data folder, then uploaded; the
  // local part takes the first 70 % of the progress, the upload the rest.
  const bool remote = o.destination_type == "cloud";
  std::unique_ptr<Destination> remote_store;
  const auto report_all = ctx.report;
  if (remote) {
    try {
      remote_store = open_remote_store(o.record, ctx.store.folder(), ctx.stop);
      ctx.report(0, "Connecting to " + remote_store->describe() + "...");
      remote_store->names(".kestro-");  // fails early on a wrong login or folder
    } catch (const RemoteError& e) {
      throw RunFailure(e.what());
    }
    ctx.report = [report_all](int p, const std::string& s) { report_all(p * 70 / 100, s); };
  }
  const std::string dest_text = remote ? (ctx.store.folder() / "uploads").string() : request.destination_path;
  if (dest_text.empty()) throw RunFailure("No destination folder was given");
  if (dest_text.front() != '/') {
    throw RunFailure("The destination folder must be an absolute path: " + dest_text);
  }
  if (o.encrypt && o.password.empty()) {
    throw RunFailure("Encryption is on but no password was given");
  }

  std::unique_ptr<Source> source;
  try {
    source = open_source(config);
    // A missing dump tool fails the run before anything is written.
    if (request.export_format == "native") source->check_native_tool();
  } catch (const SourceError& e) {
    throw RunFailure(e.what());
  }
  const auto all = source->tables_and_views();

  std::vector<TableInfo> chosen;
  const auto& selected = request.selected_tables;
  if (selected.empty()) {
    throw RunFailure("No tables were chosen for the backup of " + display +
                     ": choose at least one in the Data Preview step");
  }
  std::set<std::string> seen;
  for (const auto& name : selected) {
    if (!seen.insert(name).second) continue;
    auto it = std::find_if(all.begin(), all.end(), [&](const TableInfo& t) { return t.name == name; });
    if (it == all.end()) {
      throw RunFailure("The table \"" + name + "\" does not exist in " + display);
    }
    chosen.push_back(*it);
  }
  const bool native = request.export_format == "native";
  // Where view definitions go into the backup, each needs what it reads.
  if (o.backup_mode != "data") {
    if (auto missing = source->view_missing_source(chosen)) throw RunFailure(*missing);
  }

  std::vector<std::pair<std::string, DateFilter>> filters;
  if (o.date_filter) {
    if (o.date_column.empty()) throw RunFailure("The date filter is on but no date column is named");
    if (!o.from_date.empty() && !o.to_date.empty() && o.to_date < o.from_date) {
      throw RunFailure("The date range ends on " + o.to_date + ", before it starts on " + o.from_date +
                       ": no row can fall in it");
    }
    // A table the filter cannot apply to would be backed up whole, which is not what was asked.
    std::string without;
    std::size_t missing = 0;
    for (const auto& t : chosen) {
      const auto cols = source->columns(t);
      if (std::find(cols.begin(), cols.end(), o.date_column) != cols.end()) {
        filters.push_back({t.name, DateFilter{o.date_column, o.from_date, o.to_date}});
      } else {
        without += (missing++ == 0 ? "\"" : ", \"") + t.name + "\"";
      }
    }
    if (missing > 0) {
      throw RunFailure((missing == 1 ? "The table " + without + " has" : "The tables " + without + " have") +
                       " no column \"" + o.date_column +
                       "\" to filter by date: choose only tables that have it, or turn the date filter off");
    }
  }
  auto filter_for = [&](const TableInfo& t) -> std::optional<DateFilter> {
    for (const auto& [name, f] : filters) {
      if (name == t.name) return f;
    }
    return std::nullopt;
  };

  try {
    make_private_dirs(dest_text);
  } catch (const ServiceError& e) {
    throw RunFailure(std::string("Cannot create the destination folder: ") + e.what());
  }
  std::error_code ec;
  const fs::path dest = fs::canonical(dest_text, ec);
  if (ec) throw RunFailure("Cannot use the destination folder " + dest_text + ": " + ec.message());

  WorkFolder work{dest / (std::string(kPartialPrefix) + ctx.run_id)};
  ctx.on_work_folder(work.path.string());
  if (::mkdir(work.path.c_str(), 0700) != 0) {
    const int err = errno;
    work.path.clear();  // not ours to remove
    throw RunFailure("Cannot write in the destination folder " + dest.string() + ": " + std::strerror(err));
  }
  const fs::path content = work.path / "content";
  fs::create_directory(content);

  const std::string stem = safe_file_name(source->file_stem(), "database");
  const std::string base = stem + (o.append_timestamp ? "_" + file_stamp(now()) : "");
  std::vector<ArchiveEntry> files;
  ctx.log("INFO", "Backup of " + display + " (" + kind + ") to " + dest.string() + ": format " +
                      request.export_format + ", content " + o.backup_mode + ", compression " +
                      o.compression + (o.encrypt ? (o.aes256 ? ", AES-256 encrypted" : ", encrypted") : ""));

  // The bar up to `made` is for writing the backup's files, the rest for packing them.
  const bool packed = o.compression != "none" || o.encrypt;
  const int made = packed ? 60 : 95;
  auto write_file = [&](const fs::path& p, const std::string& text) {
    FdCloser fd{create_private_file(p)};
    if (::write(fd.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd.fd) != 0) {
      throw RunFailure("Cannot write " + p.string());
    }
  };
  if (native) {
    NativeRequest request{content, base, chosen, chosen.size() == all.size(), o.backup_mode, filters, made};
    const fs::path file = source->native_backup(request, ctx.stop, ctx.report, ctx.log);
    files.push_back({file, file.filename().string()});
  } else {
    // Every table from the same moment, however other programs write meanwhile.
    const auto snapshot = source->snapshot();
    const bool with_schema = o.backup_mode != "data";
    if (with_schema) {
      ctx.report(5, "Writing the schema...");
      const fs::path p = content / kSchemaFile;
      write_file(p, source->schema_sql(chosen));
      files.push_back({p, kSchemaFile});
    }
    std::vector<CsvFile> written;
    if (o.backup_mode != "schema") {
      CsvFileNames names;
      const std::size_t n = chosen.size();
      for (std::size_t i = 0; i < n; ++i) {
        const auto& t = chosen[i];
        CsvFile file;
        file.file = names.file_for(t.name);
        const auto filter = filter_for(t);
        const std::string step =
            "Exporting table \"" + t.name + "\" (" + std::to_string(i + 1) + "/" + std::to_string(n) + ")...";
        ctx.report(5 + static_cast<int>((made - 5) * i / n), step);
        const long long total = source->count_rows(t, filter);
        const fs::path p = content / file.file;
        FdCloser fd{create_private_file(p)};
        const long long rows = source->export_csv(
            t, filter, fd.fd, ctx.stop,
            [&](long long done) {
              const double within = total > 0 ? std::min(1.0, static_cast<double>(done) / total) : 1.0;
              ctx.report(5 + static_cast<int>((made - 5) * (i + within) / n), step);
            },
            file);
        files.push_back({p, file.file});
        written.push_back(std::move(file));
        // The step's text is the run log's line.
        ctx.report(5 + static_cast<int>((made - 5) * (i + 1) / n),
                   "Exported table \"" + t.name + "\": " + std::to_string(rows) + " rows" +
                       (filter ? " (date filter on \"" + o.date_column + "\")" : ""));
      }
    }
    const fs::path m = content / kManifestFile;
    write_file(m, csv_manifest(kind, source->database_name(), with_schema, written).dump(2) + "\n");
    files.push_back({m, kManifestFile});
  }
  if (ctx.stop.load()) throw Stopped();

  // Package the files.
  fs::path artifact;
  bool artifact_is_folder = false;
  std::string ext;
  auto pack = [&](const fs::path& out, const std::vector<ArchiveEntry>& entries, ArchiveSettings s,
                  const std::string& what, int from, int to) {
    ctx.report(from, what);
    write_archive(out, entries, s, ctx.stop,
                  [&](double f) { ctx.report(from + static_cast<int>(f * (to - from)), what); });
  };
  if (!packed) {
    if (native) {
      artifact = files.front().source;
      ext = files.front().source.extension().string();
    } else {
      artifact = content;
      artifact_is_folder = true;
    }
  } else if (o.compression == "zip" || o.compression == "none") {
    ext = ".zip";
    artifact = work.path / ("out" + ext);
    ArchiveSettings s{ArchiveKind::Zip, o.encrypt ? o.password : "", o.aes256, o.compression == "none", {}};
    pack(artifact, files, s, o.encrypt ? "Compressing and encrypting (ZIP)..." : "Compressing (ZIP)...", made,
         97);
  } else {
    ArchiveSettings s;
    bool encrypted_inside = false;
    if (o.compression == "7zip") {
      s.kind = ArchiveKind::SevenZip;
      ext = ".7z";
      // The 7z program, where installed, compresses on every core and encrypts the archive
      // itself, names included; the library is the fallback.
      if (const auto tool = find_seven_zip_tool(); tool && entries_fit_seven_zip_tool(files)) {
        s.seven_zip_tool = *tool;
        if (o.encrypt && seven_zip_tool_takes_password(o.password)) {
          s.password = o.password;
          encrypted_inside = true;
        }
      }
    } else if (native) {  // one file: a plain gzip stream of it
      s.kind = ArchiveKind::Gzip;
      ext = fs::path(files.front().name).extension().string() + ".gz";
    } else {
      s.kind = ArchiveKind::TarGz;
      ext = ".tar.gz";
    }
    artifact = work.path / ("out" + ext);
    pack(artifact, files, s,
         encrypted_inside ? "Compressing and encrypting (7-Zip)..."
                          : (o.compression == "7zip" ? "Compressing (7-Zip)..." : "Compressing (GZip)..."),
         made, o.encrypt && !encrypted_inside ? 90 : 97);
    if (o.encrypt && !encrypted_inside) {
      // Without the 7z program only ZIP carries a password: the compressed archive goes
      // inside an encrypted ZIP.
      const fs::path outer = work.path / ("out" + ext + ".zip");
      ArchiveSettings z{ArchiveKind::Zip, o.password, o.aes256, true, {}};
      pack(outer, {{artifact, base + ext}}, z, "Encrypting (ZIP)...", 90, 97);
      artifact = outer;
      ext += ".zip";
    }
  }
  if (ctx.stop.load()) throw Stopped();

  const std::string identity = source->identity();
  if (remote) {
    if (artifact_is_folder) sync_folder(artifact);
    try {
      const std::string where = publish_to_remote(*remote_store,
                                                  {artifact, artifact_is_folder, base, ext, o.overwrite,
                                                   ctx.run_id, identity, o.retention, o.retention_days},
                                                  ctx.store, report_all, ctx.log, 70, 99);
      return "Backup completed successfully: " + where;
    } catch (const RemoteError& e) {
      throw RunFailure(e.what());
    }
  }

  ctx.report(98, "Saving the backup...");
  if (artifact_is_folder) sync_folder(artifact);
  const fs::path final_path =
      publish(artifact, artifact_is_folder, dest, base, ext, o.overwrite, work.path, ctx.store, ctx.log);
  ::chmod(final_path.c_str(), artifact_is_folder ? 0700 : 0600);
  sync_folder(dest);  // the new name itself survives a power cut
  ctx.log("INFO", "Backup saved as " + final_path.string());

  // The backup is saved under its final name: what fails from here on is said, but does not
  // make the run a failure.
  try {
    ctx.store.add_backup({final_path.string(), dest.string(), identity, now()});
  } catch (const std::exception& e) {
    ctx.log("WARN", std::string("The backup could not be recorded for retention: ") + e.what());
    return "Backup completed successfully: " + final_path.string() +
           " (it could not be recorded, so retention will not delete it)";
  }
  if (o.retention) {
    ctx.report(99, "Applying the retention policy...");
    try {
      apply_retention(ctx.store, dest, identity, final_path, o.retention_days, ctx.log);
    } catch (const std::exception& e) {
      ctx.log("WARN", std::string("Retention could not be applied: ") + e.what());
      return "Backup completed successfully: " + final_path.string() + " (retention could not be applied)";
    }
  }
  return "Backup completed successfully: " + final_path.string();
}

}  // namespace kestro::service
