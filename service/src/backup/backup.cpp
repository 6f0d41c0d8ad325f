#include "backup/backup.hpp"

#include <fcntl.h>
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
#include "stores/local/local_folder.hpp"
#include "stores/publish.hpp"
#include "stores/registry.hpp"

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

// What a run is to do, checked before anything is written: its options, the source, the
// tables and date filters chosen, and for a remote store the store, logged in to.
struct Plan {
  explicit Plan(const BackupRequest& r) : request(r), o(r.options) {}

  const BackupRequest& request;
  const BackupOptions& o;
  std::string kind, display;
  bool remote = false;
  bool native = false;
  std::unique_ptr<RemoteDestination> remote_store;
  fs::path dest_text;  // the folder the backup is made in (for a remote store, the data folder's)
  std::unique_ptr<Source> source;
  std::vector<TableInfo> all, chosen;
  std::vector<std::pair<std::string, DateFilter>> filters;

  std::optional<DateFilter> filter_for(const TableInfo& t) const {
    for (const auto& [name, f] : filters) {
      if (name == t.name) return f;
    }
    return std::nullopt;
  }
};

Plan plan(const BackupRequest& request, BackupContext& ctx) {
  Plan p(request);
  const BackupOptions& o = p.o;
  const ojson& config = request.config;
  p.kind = config.at("databaseType").get<std::string>();
  p.display = database_display_name(config);
  ctx.report(0, "Preparing the backup of " + p.display + "...");

  if (!is_served_kind(p.kind)) {
    throw RunFailure(not_supported_kind(p.kind));
  }
  // A backup for a remote store is made in the service's own data folder, then uploaded; the
  // local part takes the first 70 % of the progress, the upload the rest.
  const DestinationSettings& destination = o.destination;
  p.remote = destination.remote();
  if (p.remote) {
    try {
      p.remote_store = open_remote_store(destination, ctx.store.folder(), ctx.stop);
      ctx.report(0, "Connecting to " + p.remote_store->describe() + "...");
      p.remote_store->names(".kestro-");  // fails early on a wrong login or folder
    } catch (const RemoteError& e) {
      throw RunFailure(e.what());
    }
  }
  const std::string dest_text =
      p.remote ? (ctx.store.folder() / "uploads").string() : request.destination_path;
  if (dest_text.empty()) throw RunFailure("No destination folder was given");
  if (dest_text.front() != '/') {
    throw RunFailure("The destination folder must be an absolute path: " + dest_text);
  }
  p.dest_text = dest_text;
  if (o.encrypt && o.password.empty()) {
    throw RunFailure("Encryption is on but no password was given");
  }

  try {
    p.source = open_source(config);
    // A missing dump tool fails the run before anything is written.
    if (request.export_format == "native") p.source->check_native_tool();
  } catch (const SourceError& e) {
    throw RunFailure(e.what());
  }
  p.all = p.source->tables_and_views();

  const auto& selected = request.selected_tables;
  if (selected.empty()) {
    throw RunFailure("No tables were chosen for the backup of " + p.display +
                     ": choose at least one in the Data Preview step");
  }
  std::set<std::string> seen;
  for (const auto& name : selected) {
    if (!seen.insert(name).second) continue;
    auto it = std::find_if(p.all.begin(), p.all.end(), [&](const TableInfo& t) { return t.name == name; });
    if (it == p.all.end()) {
      throw RunFailure("The table \"" + name + "\" does not exist in " + p.display);
    }
    p.chosen.push_back(*it);
  }
  p.native = request.export_format == "native";
  // Where view definitions go into the backup, each needs what it reads.
  if (o.backup_mode != "data") {
    if (auto missing = p.source->view_missing_source(p.chosen)) throw RunFailure(*missing);
  }

  if (o.date_filter) {
    if (o.date_column.empty()) throw RunFailure("The date filter is on but no date column is named");
    if (!o.from_date.empty() && !o.to_date.empty() && o.to_date < o.from_date) {
      throw RunFailure("The date range ends on " + o.to_date + ", before it starts on " + o.from_date +
                       ": no row can fall in it");
    }
    // A table the filter cannot apply to would be backed up whole, which is not what was asked.
    std::string without;
    std::size_t missing = 0;
    for (const auto& t : p.chosen) {
      const auto cols = p.source->columns(t);
      if (std::find(cols.begin(), cols.end(), o.date_column) != cols.end()) {
        p.filters.push_back({t.name, DateFilter{o.date_column, o.from_date, o.to_date}});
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
  return p;
}

// Writes the engine's files of the backup into `content`: the native dump or copy, or the
// schema, a CSV file a table and the manifest. The bar up to `made` is theirs.
std::vector<ArchiveEntry> export_files(const Plan& run, const fs::path& content, const std::string& base,
                                       int made, BackupContext& ctx) {
  const BackupOptions& o = run.o;
  const bool native = run.native;
  const auto& source = run.source;
  const auto& chosen = run.chosen;
  const auto& all = run.all;
  const auto& filters = run.filters;
  const auto& kind = run.kind;
  const auto filter_for = [&](const TableInfo& t) { return run.filter_for(t); };
  std::vector<ArchiveEntry> files;
  auto write_file = [&](const fs::path& path, const std::string& text) {
    FdCloser fd{create_private_file(path)};
    if (::write(fd.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd.fd) != 0) {
      throw RunFailure("Cannot write " + path.string());
    }
  };
  if (native) {
    // Every name offered was chosen: the whole database, even where two tables show one name.
    std::set<std::string> chosen_names;
    for (const auto& t : chosen)
      chosen_names.insert(t.name);
    const bool whole = std::all_of(all.begin(), all.end(),
                                   [&](const TableInfo& t) { return chosen_names.count(t.name) > 0; });
    NativeRequest request{content, base, chosen, whole, o.backup_mode, filters, made};
    const fs::path file = source->native_backup(request, ctx.stop, ctx.report, ctx.log);
    files.push_back({file, file.filename().string()});
  } else {
    // Every table from the same moment, however other programs write meanwhile.
    const auto snapshot = source->snapshot();
    const bool with_schema = o.backup_mode != "data";
    bool with_schema_after = false;
    if (with_schema) {
      ctx.report(5, "Writing the schema...");
      const SchemaSql schema = source->schema_sql(chosen);
      const fs::path p = content / kSchemaFile;
      write_file(p, schema.before);
      files.push_back({p, kSchemaFile});
      if (!schema.after.empty()) {
        const fs::path a = content / kSchemaAfterFile;
        write_file(a, schema.after);
        files.push_back({a, kSchemaAfterFile});
        with_schema_after = true;
      }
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
    write_file(
        m,
        csv_manifest(kind, source->database_name(), with_schema, with_schema_after, written).dump(2) + "\n");
    files.push_back({m, kManifestFile});
  }
  return files;
}

// The finished backup: one file, or the folder of CSV files when nothing packs them.
struct Packed {
  fs::path artifact;
  bool is_folder = false;
  std::string ext;
};

// Packs the files by one of the six roads: none (the file or the folder as they are), ZIP
// (also a stored one, to encrypt without compressing), 7-Zip by the 7z program or by the
// library, a gzip stream of one native file, or tar.gz; where a password is needed that the
// archive cannot carry, the archive goes inside an encrypted ZIP.
Packed pack(const Plan& p, const std::vector<ArchiveEntry>& files, const fs::path& work,
            const fs::path& content, const std::string& base, int made, BackupContext& ctx) {
  const BackupOptions& o = p.o;
  const bool packed = o.compression != "none" || o.encrypt;
  auto write = [&](const fs::path& out, const std::vector<ArchiveEntry>& entries, ArchiveSettings s,
                   const std::string& what, int from, int to) {
    ctx.report(from, what);
    write_archive(out, entries, s, ctx.stop,
                  [&](double f) { ctx.report(from + static_cast<int>(f * (to - from)), what); });
  };
  Packed r;
  if (!packed) {
    if (p.native) {
      r.artifact = files.front().source;
      r.ext = files.front().source.extension().string();
    } else {
      r.artifact = content;
      r.is_folder = true;
    }
    return r;
  }
  if (o.compression == "zip" || o.compression == "none") {
    r.ext = ".zip";
    r.artifact = work / ("out" + r.ext);
    ArchiveSettings s{ArchiveKind::Zip, o.encrypt ? o.password : "", o.aes256, o.compression == "none", {}};
    write(r.artifact, files, s, o.encrypt ? "Compressing and encrypting (ZIP)..." : "Compressing (ZIP)...",
          made, 97);
    return r;
  }
  ArchiveSettings s;
  bool encrypted_inside = false;
  if (o.compression == "7zip") {
    s.kind = ArchiveKind::SevenZip;
    r.ext = ".7z";
    // The 7z program, where installed, compresses on every core and encrypts the archive
    // itself, names included; the library is the fallback.
    if (const auto tool = find_seven_zip_tool(); tool && entries_fit_seven_zip_tool(files)) {
      s.seven_zip_tool = *tool;
      if (o.encrypt && seven_zip_tool_takes_password(o.password)) {
        s.password = o.password;
        encrypted_inside = true;
      }
    }
  } else if (p.native) {  // one file: a plain gzip stream of it
    s.kind = ArchiveKind::Gzip;
    r.ext = fs::path(files.front().name).extension().string() + ".gz";
  } else {
    s.kind = ArchiveKind::TarGz;
    r.ext = ".tar.gz";
  }
  r.artifact = work / ("out" + r.ext);
  write(r.artifact, files, s,
        encrypted_inside ? "Compressing and encrypting (7-Zip)..."
                         : (o.compression == "7zip" ? "Compressing (7-Zip)..." : "Compressing (GZip)..."),
        made, o.encrypt && !encrypted_inside ? 90 : 97);
  if (o.encrypt && !encrypted_inside) {
    // Without the 7z program only ZIP carries a password: the compressed archive goes
    // inside an encrypted ZIP.
    const fs::path outer = work / ("out" + r.ext + ".zip");
    ArchiveSettings z{ArchiveKind::Zip, o.password, o.aes256, true, {}};
    write(outer, {{r.artifact, base + r.ext}}, z, "Encrypting (ZIP)...", 90, 97);
    r.artifact = outer;
    r.ext += ".zip";
  }
  return r;
}

}  // namespace

std::string run_backup(const BackupRequest& request, BackupContext& ctx) {
  Plan p = plan(request, ctx);
  const BackupOptions& o = p.o;
  const auto report_all = ctx.report;
  if (p.remote) ctx.report = [report_all](int n, const std::string& s) { report_all(n * 70 / 100, s); };

  try {
    make_private_dirs(p.dest_text);
  } catch (const ServiceError& e) {
    throw RunFailure(std::string("Cannot create the destination folder: ") + e.what());
  }
  std::error_code ec;
  const fs::path dest = fs::canonical(p.dest_text, ec);
  if (ec) throw RunFailure("Cannot use the destination folder " + p.dest_text.string() + ": " + ec.message());

  WorkFolder work{dest / (std::string(kPartialPrefix) + ctx.run_id)};
  ctx.on_work_folder(work.path.string());
  if (::mkdir(work.path.c_str(), 0700) != 0) {
    const int err = errno;
    work.path.clear();  // not ours to remove
    throw RunFailure("Cannot write in the destination folder " + dest.string() + ": " + std::strerror(err));
  }
  const fs::path content = work.path / "content";
  fs::create_directory(content);

  const std::string stem = safe_file_name(p.source->file_stem(), "database");
  const std::string base = stem + (o.append_timestamp ? "_" + file_stamp(now()) : "");
  ctx.log("INFO", "Backup of " + p.display + " (" + p.kind + ") to " + dest.string() + ": format " +
                      request.export_format + ", content " + o.backup_mode + ", compression " +
                      o.compression + (o.encrypt ? (o.aes256 ? ", AES-256 encrypted" : ", encrypted") : ""));

  // The bar up to `made` is for writing the backup's files, the rest for packing them.
  const int made = o.compression != "none" || o.encrypt ? 60 : 95;
  const auto files = export_files(p, content, base, made, ctx);
  if (ctx.stop.load()) throw Stopped();
  const Packed packed = pack(p, files, work.path, content, base, made, ctx);
  if (ctx.stop.load()) throw Stopped();

  if (packed.is_folder) sync_folder(packed.artifact);
  std::unique_ptr<Destination> local;
  if (!p.remote) local = open_local_folder(dest, work.path, ctx.stop);
  Destination& destination = p.remote ? *p.remote_store : *local;
  const PublishJob job{packed.artifact, packed.is_folder,     base,        packed.ext,      o.overwrite,
                       ctx.run_id,      p.source->identity(), o.retention, o.retention_days};
  try {
    const Published done =
        publish_backup(destination, job, ctx.store, {report_all, ctx.log, p.remote ? 70 : 98, 99});
    return "Backup completed successfully: " + done.where + done.note;
  } catch (const RemoteError& e) {
    throw RunFailure(e.what());
  }
}

}  // namespace kestro::service
