#include "backup/archive/archive_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "backup/archive/seven_zip_tool.hpp"
#include "core/errors.hpp"

namespace kestro::service {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

void check(archive* a, int rc, const char* what) {
  if (rc < ARCHIVE_WARN) {
    const char* message = archive_error_string(a);
    throw ArchiveError(std::string("cannot write the archive (") + what +
                       "): " + (message ? message : "unknown error"));
  }
}

}  // namespace

void write_archive(const fs::path& target, const std::vector<ArchiveEntry>& entries,
                   const ArchiveSettings& settings, const std::atomic<bool>& stop,
                   const std::function<void(double)>& progress) {
  if (settings.kind == ArchiveKind::SevenZip && !settings.seven_zip_tool.empty()) {
    write_7z_with_tool(settings.seven_zip_tool, target, entries, settings.password, stop, progress);
    return;
  }
  if (settings.kind == ArchiveKind::SevenZip && !settings.password.empty()) {
    throw ArchiveError("cannot write the archive: only the 7z program encrypts a 7-Zip archive");
  }
  std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
  archive* w = a.get();
  switch (settings.kind) {
    case ArchiveKind::Zip:
      check(w, archive_write_set_format_zip(w), "zip format");
      if (settings.store) check(w, archive_write_set_options(w, "zip:compression=store"), "store");
      if (!settings.password.empty()) {
        check(w,
              archive_write_set_options(
                  w, settings.aes256 ? "zip:encryption=aes256" : "zip:encryption=zipcrypt"),
              "encryption");
        check(w, archive_write_set_passphrase(w, settings.password.c_str()), "password");
      }
      break;
    case ArchiveKind::SevenZip:
      check(w, archive_write_set_format_7zip(w), "7-Zip format");
      break;
    case ArchiveKind::TarGz:
      check(w, archive_write_set_format_pax_restricted(w), "tar format");
      check(w, archive_write_add_filter_gzip(w), "gzip");
      break;
    case ArchiveKind::Gzip:
      if (entries.size() != 1) throw ArchiveError("a gzip stream holds exactly one file");
      check(w, archive_write_set_format_raw(w), "raw format");
      check(w, archive_write_add_filter_gzip(w), "gzip");
      break;
  }
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw ArchiveError("cannot create " + target.string() + ": " + std::strerror(errno));
  }
  if (archive_write_open_fd(w, fd) != ARCHIVE_OK) {
    ::close(fd);
    check(w, ARCHIVE_FATAL, "open");
  }
  std::uintmax_t total = 0, done = 0;
  for (const auto& e : entries)
    total += fs::file_size(e.source);
  std::vector<char> buffer(1 << 16);
  try {
    for (const auto& e : entries) {
      struct stat st {};
      if (::stat(e.source.c_str(), &st) != 0) {
        throw ArchiveError("cannot read " + e.source.string() + ": " + std::strerror(errno));
      }
      archive_entry* entry = archive_entry_new();
      archive_entry_copy_pathname(entry, e.name.c_str());
      archive_entry_set_size(entry, st.st_size);
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0600);
      archive_entry_set_mtime(entry, st.st_mtime, 0);
      const int rc = archive_write_header(w, entry);
      archive_entry_free(entry);
      check(w, rc, "entry header");
      const int in = ::open(e.source.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) throw ArchiveError("cannot read " + e.source.string());
      ssize_t n;
      while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
        if (archive_write_data(w, buffer.data(), static_cast<std::size_t>(n)) < 0) {
          ::close(in);
          check(w, ARCHIVE_FATAL, "data");
        }
        done += static_cast<std::uintmax_t>(n);
        if (stop.load()) {
          ::close(in);
          throw Stopped();
        }
        if (total > 0) progress(static_cast<double>(done) / static_cast<double>(total));
      }
      ::close(in);
      if (n < 0) throw ArchiveError("cannot read " + e.source.string());
    }
    check(w, archive_write_close(w), "close");
  } catch (...) {
    archive_write_close(w);
    ::close(fd);
    throw;
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace kestro::service
