#include "backup/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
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

// Everything written to the file system that holds `folder`, and the folder itself.
void sync_files(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw RunFailure("Cannot open " + folder.string() + ": " + std::strerror(errno));
  const bool synced = ::syncfs(fd) == 0 && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!synced) throw RunFailure("Cannot write " + folder.string() + ": " + std::strerror(err));
}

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
  const ConnectionConfig& config = request.config;
  p.kind = config.database_type;
  p.display = database_display_name(config);
  ctx.report(0, "Preparing the backup of " + p.display + "...");

  if (!kind_of(config).served()) {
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
  p.source->log_to(ctx.log);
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
    // A table the filter cannot apply to would be backed up whole, which is not what was asked;
    // a column that holds no dates would fail the run half-way or keep rows by a meaningless test.
    std::string without, undated;
    std::size_t missing = 0, not_dates = 0;
    const auto listed = [](std::size_t& n, const std::string& name) {
      return (n++ == 0 ? "\"" : ", \"") + name + "\"";
    };
    for (const auto& t : p.chosen) {
      const auto cols = p.source->columns(t);
      if (std::find(cols.begin(), cols.end(), o.date_column) == cols.end()) {
        without += listed(missing, t.name);
      } else if (!p.source->holds_dates(t, o.date_column)) {
        undated += listed(not_dates, t.name);
      } else {
        p.filters.push_back({t.name, DateFilter{o.date_column, o.from_date, o.to_date}});
      }
    }
    if (missing > 0) {
      throw RunFailure((missing == 1 ? "The table " + without + " has" : "The tables " + without + " have") +
                       " no column \"" + o.date_column +
                       "\" to filter by date: choose only tables that have it, or turn the date filter off");
    }
    if (not_dates > 0) {
      throw RunFailure("The column \"" + o.date_column + "\" of the table" + (not_dates == 1 ? " " : "s ") +
                       undated + " holds no dates to filter by: name a column of dates or time stamps, " +
                       "or turn the date filter off");
    }
  }
  return p;
}

// The finished backup: one file, or the folder of CSV files when nothing packs them.
struct Packed {
  fs::path artifact;
  bool is_folder = false;
  std::string ext;
};

// Where the export's files go as they are written, by one of the six roads: none (the
// files as they are, in the work folder), ZIP (also a stored one, to encrypt without
// compressing), 7-Zip by the 7z program or by the library, a gzip stream of one native file,
// or tar.gz; where a password is needed that the archive cannot carry, the archive goes
// inside an encrypted ZIP. ZIP takes each file's bytes as the database gives them, so no
// uncompressed copy touches the disk; tar.gz needs each file's size first, so one file at a
// time waits in the work folder; 7-Zip's writers need all of their input, so it is packed
// from the files once they are all written.
class Output {
 public:
  Output(const Plan& p, const fs::path& work, const fs::path& content, const std::string& base,
         BackupContext& ctx)
      : p_(p), o_(p.o), work_(work), content_(content), base_(base), ctx_(ctx) {
    const bool packed = o_.compression != "none" || o_.encrypt;
    if (!packed) return;
    if (o_.compression == "zip" || o_.compression == "none") {
      ext_ = ".zip";
      step_ = o_.encrypt ? "Compressing and encrypting (ZIP)..." : "Compressing (ZIP)...";
      archive_ = std::make_unique<ArchiveStream>(
          work_ / ("out" + ext_),
          ArchiveSettings{
              ArchiveKind::Zip, o_.encrypt ? o_.password : "", o_.aes256, o_.compression == "none", {}});
      return;
    }
    if (o_.compression == "7zip") {
      seven_zip_ = true;
      ext_ = ".7z";
      return;
    }
    ArchiveSettings s;
    if (p.native) {  // one file: a plain gzip stream of it
      s.kind = ArchiveKind::Gzip;
      staged_ = true;
    } else {
      s.kind = ArchiveKind::TarGz;
      ext_ = ".tar.gz";
      staged_ = true;
    }
    step_ = o_.encrypt ? "Compressing and encrypting (GZip)..." : "Compressing (GZip)...";
    if (s.kind == ArchiveKind::TarGz) open_gzip_road(s);
    gzip_settings_ = s;
  }

  // The bar's share of the export: all of it where the archive is written meanwhile; a
  // native dump is packed after the tool wrote it, a 7-Zip archive after every file.
  int export_share() const {
    if (!o_.encrypt && o_.compression == "none") return 95;
    if (seven_zip_) return 40;
    return p_.native ? 60 : 97;
  }
  bool streams() const { return archive_ != nullptr; }
  long long bytes_out() const { return outer_ ? outer_->bytes_out() : archive_ ? archive_->bytes_out() : 0; }

  // A small file written whole (the schema, the manifest).
  void text(const std::string& name, const std::string& text) {
    if (archive_) {
      archive_->begin(name, static_cast<long long>(text.size()));
      archive_->write(text.data(), text.size());
      return;
    }
    const fs::path path = content_ / name;
    FdCloser fd{create_private_file(path)};
    if (::write(fd.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw RunFailure("Cannot write " + path.string());
    }
    files_.push_back({path, name});
  }

  // A table's file: `write` is given a descriptor for it and returns the rows it wrote.
  long long file(const std::string& name, const std::function<long long(int)>& write) {
    if (archive_ && !staged_) {
      archive_->begin(name, std::nullopt);
      return archive_->write_from(write);
    }
    const fs::path path = content_ / name;
    long long rows = 0;
    {
      FdCloser fd{create_private_file(path)};
      rows = write(fd.fd);
    }
    if (archive_) {
      add_staged(path, name);
    } else {
      files_.push_back({path, name});
    }
    return rows;
  }

  // The file the engine's own dump tool wrote.
  void made(const fs::path& path) {
    if (gzip_settings_ && gzip_settings_->kind == ArchiveKind::Gzip) {
      ext_ = path.extension().string() + ".gz";
      open_gzip_road(*gzip_settings_);
    }
    if (archive_) {
      // Packed by the bytes done, from the end of the export on.
      const int from = export_share();
      const auto size = static_cast<double>(std::max<std::uintmax_t>(1, fs::file_size(path)));
      ctx_.report(from, step_);
      archive_->add_file(path, path.filename().string(), ctx_.stop, [&](long long done) {
        ctx_.report(from + static_cast<int>((97 - from) * std::min(1.0, done / size)), step_);
      });
      std::error_code ec;
      fs::remove(path, ec);
    } else {
      files_.push_back({path, path.filename().string()});
    }
  }

  // Ends the archive (7-Zip: writes it) and names the backup's one file or folder.
  Packed finish(int from) {
    Packed r;
    r.ext = ext_;
    if (archive_) {
      ctx_.report(from, step_);
      archive_->close();
      archive_.reset();
      if (outer_) {
        outer_->close();
        outer_.reset();
      }
      r.artifact = work_ / ("out" + ext_);
      return r;
    }
    if (!seven_zip_) {
      // The files are the backup: on disk before it gets its final name, in one sync of the
      // file system they are on rather than one per file.
      sync_files(content_);
      if (p_.native) {
        r.artifact = files_.front().source;
        r.ext = files_.front().source.extension().string();
      } else {
        r.artifact = content_;
        r.is_folder = true;
      }
      return r;
    }
    // The 7z program, where installed, compresses on every core and encrypts the archive
    // itself, names included; the library is the fallback.
    ArchiveSettings s;
    s.kind = ArchiveKind::SevenZip;
    bool encrypted_inside = false;
    if (const auto tool = find_seven_zip_tool(); tool && entries_fit_seven_zip_tool(files_)) {
      s.seven_zip_tool = *tool;
      if (o_.encrypt && seven_zip_tool_takes_password(o_.password)) {
        s.password = o_.password;
        encrypted_inside = true;
      }
    }
    r.artifact = work_ / ("out" + r.ext);
    const int to = o_.encrypt && !encrypted_inside ? 90 : 97;
    const std::string what =
        encrypted_inside ? "Compressing and encrypting (7-Zip)..." : "Compressing (7-Zip)...";
    ctx_.report(from, what);
    write_archive(r.artifact, files_, s, ctx_.stop,
                  [&](double f) { ctx_.report(from + static_cast<int>(f * (to - from)), what); });
    if (o_.encrypt && !encrypted_inside) {
      // Without the 7z program only ZIP carries a password: the archive goes inside an
      // encrypted ZIP.
      const fs::path outer = work_ / ("out" + r.ext + ".zip");
      ArchiveSettings z{ArchiveKind::Zip, o_.password, o_.aes256, true, {}};
      ctx_.report(90, "Encrypting (ZIP)...");
      write_archive(outer, {{r.artifact, base_ + r.ext}}, z, ctx_.stop,
                    [&](double f) { ctx_.report(90 + static_cast<int>(f * 7), "Encrypting (ZIP)..."); });
      r.artifact = outer;
      r.ext += ".zip";
    }
    return r;
  }

 private:
  // gzip and tar.gz; with a password, inside a stored, encrypted ZIP written meanwhile.
  void open_gzip_road(const ArchiveSettings& s) {
    if (o_.encrypt) {
      outer_ = std::make_unique<ArchiveStream>(
          work_ / ("out" + ext_ + ".zip"),
          ArchiveSettings{ArchiveKind::Zip, o_.password, o_.aes256, true, {}});
      archive_ = std::make_unique<ArchiveStream>(*outer_, base_ + ext_, s);
      ext_ += ".zip";
    } else {
      archive_ = std::make_unique<ArchiveStream>(work_ / ("out" + ext_), s);
    }
  }

  // A file that waited in the work folder goes into the archive and off the disk.
  void add_staged(const fs::path& path, const std::string& name) {
    archive_->add_file(path, name, ctx_.stop, [](long long) {});
    std::error_code ec;
    fs::remove(path, ec);
  }

  const Plan& p_;
  const BackupOptions& o_;
  fs::path work_, content_;
  std::string base_;
  BackupContext& ctx_;
  std::string ext_, step_;
  bool seven_zip_ = false;
  bool staged_ = false;  // each file is written whole before it goes into the archive
  std::optional<ArchiveSettings> gzip_settings_;
  std::unique_ptr<ArchiveStream> outer_;    // the encrypted ZIP around a gzip or tar.gz
  std::unique_ptr<ArchiveStream> archive_;  // where the files go as they are written
  std::vector<ArchiveEntry> files_;         // the files in the work folder
};

// Writes the engine's files of the backup into `out`: the native dump or copy, or the
// schema, a CSV file a table and the manifest. The bar up to `made` is theirs.
void export_files(const Plan& run, Output& out, const fs::path& content, const std::string& base, int made,
                  BackupContext& ctx) {
  const BackupOptions& o = run.o;
  const auto& source = run.source;
  const auto& chosen = run.chosen;
  const auto& all = run.all;
  const auto outside = source->outside_snapshot(chosen);
  if (!outside.empty()) {
    std::string names;
    for (const auto& t : outside)
      names += (names.empty() ? "\"" : ", \"") + t + "\"";
    ctx.log("WARN", "Not in the backup's snapshot, as their storage engine has no transactions: " + names +
                        " (each is read as it is when its turn comes; writes to them meanwhile may show)");
  }
  if (run.native) {
    // Every name offered was chosen: the whole database, even where two tables show one name.
    std::set<std::string> chosen_names;
    for (const auto& t : chosen)
      chosen_names.insert(t.name);
    const bool whole = std::all_of(all.begin(), all.end(),
                                   [&](const TableInfo& t) { return chosen_names.count(t.name) > 0; });
    NativeRequest request{content, base, chosen, whole, o.backup_mode, run.filters, made};
    out.made(source->native_backup(request, ctx.stop, ctx.report, ctx.log));
    return;
  }
  // Every table from the same moment, however other programs write meanwhile.
  const auto snapshot = source->snapshot();
  const bool with_schema = o.backup_mode != "data";
  bool with_schema_after = false;
  if (with_schema) {
    ctx.report(5, "Writing the schema...");
    const SchemaSql schema = source->schema_sql(chosen);
    out.text(kSchemaFile, schema.before);
    if (!schema.after.empty()) {
      out.text(kSchemaAfterFile, schema.after);
      with_schema_after = true;
    }
  }
  std::vector<CsvFile> written;
  if (o.backup_mode != "schema") {
    const std::size_t n = chosen.size();
    // The bar follows the rows of the whole backup, so every table counts by its size.
    std::vector<long long> totals(n);
    long long all_rows = 0;
    for (std::size_t i = 0; i < n; ++i) {
      totals[i] = source->count_rows(chosen[i], run.filter_for(chosen[i]));
      all_rows += totals[i];
    }
    const auto at = [&](std::size_t i, long long rows_before, long long done) {
      const double f = all_rows > 0 ? static_cast<double>(rows_before + std::min(done, totals[i])) / all_rows
                                    : static_cast<double>(i) / n;
      return 5 + static_cast<int>((made - 5) * std::min(1.0, f));
    };
    CsvFileNames names;
    long long rows_before = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& t = chosen[i];
      CsvFile file;
      file.file = names.file_for(t.name);
      const auto filter = run.filter_for(t);
      const std::string step =
          "Exporting table \"" + t.name + "\" (" + std::to_string(i + 1) + "/" + std::to_string(n) + ")";
      ctx.report(at(i, rows_before, 0), step + "...");
      const long long rows = out.file(file.file, [&](int fd) {
        return source->export_csv(
            t, filter, fd, ctx.stop,
            [&](long long done) {
              const long long bytes =
                  out.streams() ? out.bytes_out() : static_cast<long long>(::lseek(fd, 0, SEEK_CUR));
              ctx.report(at(i, rows_before, done), step + ": " + std::to_string(done) + " of " +
                                                       std::to_string(totals[i]) + " rows, " +
                                                       std::to_string(bytes) + " bytes written...");
            },
            file);
      });
      rows_before += totals[i];
      written.push_back(std::move(file));
      // The step's text is the run log's line.
      ctx.report(at(i, rows_before, 0), "Exported table \"" + t.name + "\": " + std::to_string(rows) +
                                            " rows" +
                                            (filter ? " (date filter on \"" + o.date_column + "\")" : ""));
    }
  }
  bool with_data_after = false;
  if (o.backup_mode == "data") {
    const std::string after = source->data_after_sql(chosen);
    if (!after.empty()) {
      out.text(kDataAfterFile, after);
      with_data_after = true;
    }
  }
  out.text(kManifestFile, csv_manifest(run.kind, source->database_name(), with_schema, with_schema_after,
                                       written, with_data_after)
                                  .dump(2) +
                              "\n");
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

  // The bar up to `made` is for writing the backup's files, the rest for packing what
  // could not be packed meanwhile.
  Output out(p, work.path, content, base, ctx);
  const int made = out.export_share();
  export_files(p, out, content, base, made, ctx);
  if (ctx.stop.load()) throw Stopped();
  const Packed packed = out.finish(made);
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
