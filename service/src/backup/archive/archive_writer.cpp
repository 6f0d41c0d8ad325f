/*
 * Writes archives through libarchive. An ArchiveStream sends its output either to a new file or,
 * when nested, into the current entry of an outer ArchiveStream, by way of a Sink that libarchive
 * calls. Callers begin entries and feed data directly, from a file with add_file, or from a
 * producer writing into a pipe with write_from; close() must follow, or the archive stays
 * unfinished. Sink swallows write failures, and fail() rethrows them at the stream's next step.
 * write_archive puts a list of files into one archive and reports progress as a fraction of their
 * total size, or hands 7-Zip to an external tool.
 */
#include "backup/archive/archive_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>

#include "backup/archive/seven_zip_tool.hpp"
#include "core/errors.hpp"

namespace kestro::service {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

void check(archive* a, int rc, const char* what) {
  // Only ARCHIVE_FAILED and ARCHIVE_FATAL lie below ARCHIVE_WARN, so warnings pass silently.
  if (rc < ARCHIVE_WARN) {
    const char* message = archive_error_string(a);
    throw ArchiveError(std::string("cannot write the archive (") + what +
                       "): " + (message ? message : "unknown error"));
  }
}

void write_all(int fd, const char* data, std::size_t n) {
  // Partial writes are resumed: if 100 bytes are asked and 60 are written, the next call writes
  // the remaining 40.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw ArchiveError(std::string("cannot write the archive: ") + std::strerror(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

namespace {

// Where libarchive's output goes: the stream's file or the outer archive's current entry.
// A failed write is remembered and what follows is dropped, but the archive is told all went
// well: an archive told of a failure stops in a state from which it never frees its
// compressor, while this way the stream throws the failure itself at its next step.
struct Sink {
  static la_ssize_t write(archive*, void* data, const void* buffer, std::size_t length) {
    auto* s = static_cast<Sink*>(data);
    if (!s->error.empty()) return static_cast<la_ssize_t>(length);
    try {
      s->put(static_cast<const char*>(buffer), length);
    } catch (const std::exception& e) {
      s->error = e.what();
    }
    return static_cast<la_ssize_t>(length);
  }
  std::function<void(const char*, std::size_t)> put;
  // What could not be written, for the error the archive then reports.
  std::string error;
};

}  // namespace

struct ArchiveStream::Impl {
  Sink sink;  // outlives the archive, which may still write while it is freed
  std::unique_ptr<archive, ArchiveCloser> a{archive_write_new()};
};

ArchiveStream::ArchiveStream(const fs::path& target, const ArchiveSettings& settings)
    : impl_(std::make_unique<Impl>()) {
  // O_EXCL makes this fail if the target already exists, and the new file is readable only by its
  // owner.
  fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ < 0) throw ArchiveError("cannot create " + target.string() + ": " + std::strerror(errno));
  open(settings);
}

// The entry is opened in the outer archive without a size, since the nested archive's length is
// not known in advance; the outer stream must outlive this one.
ArchiveStream::ArchiveStream(ArchiveStream& outer, const std::string& name, const ArchiveSettings& settings)
    : impl_(std::make_unique<Impl>()), outer_(&outer) {
  outer.begin(name, std::nullopt);
  open(settings);
}

ArchiveStream::~ArchiveStream() {
  // An archive not closed stays unfinished; the run's work folder goes with it.
  impl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void ArchiveStream::open(const ArchiveSettings& settings) {
  archive* w = impl_->a.get();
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
      if (!settings.password.empty()) {
        throw ArchiveError("cannot write the archive: only the 7z program encrypts a 7-Zip archive");
      }
      check(w, archive_write_set_format_7zip(w), "7-Zip format");
      break;
    case ArchiveKind::TarGz:
      check(w, archive_write_set_format_pax_restricted(w), "tar format");
      check(w, archive_write_add_filter_gzip(w), "gzip");
      break;
    case ArchiveKind::Gzip:
      check(w, archive_write_set_format_raw(w), "raw format");
      check(w, archive_write_add_filter_gzip(w), "gzip");
      break;
  }
  // The archive ends where its data ends, without padding to a whole block.
  check(w, archive_write_set_bytes_in_last_block(w, 1), "block size");
  // Counts only bytes that reached the file or the outer stream; bytes dropped after a failure
  // never get here.
  impl_->sink.put = [this](const char* data, std::size_t n) {
    if (outer_ != nullptr) {
      outer_->write(data, n);
    } else {
      write_all(fd_, data, n);
    }
    bytes_out_ += static_cast<long long>(n);
  };
  // The sink itself is the client data handed to Sink::write, so it must stay at this address for
  // the archive's life.
  check(w, archive_write_open2(w, &impl_->sink, nullptr, &Sink::write, nullptr, nullptr), "open");
}

void ArchiveStream::fail(int rc, const char* what) {
  // The sink's error is checked first, because the archive was told every write succeeded and may
  // return ARCHIVE_OK.
  if (!impl_->sink.error.empty()) throw ArchiveError(impl_->sink.error);
  if (rc >= ARCHIVE_WARN) return;
  check(impl_->a.get(), rc, what);
}

void ArchiveStream::begin(const std::string& name, std::optional<long long> size) {
  archive* w = impl_->a.get();
  archive_entry* entry = archive_entry_new();
  archive_entry_copy_pathname(entry, name.c_str());
  if (size) archive_entry_set_size(entry, *size);
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0600);
  archive_entry_set_mtime(entry, std::time(nullptr), 0);
  const int rc = archive_write_header(w, entry);
  // The entry is freed before fail() can throw, so it is not leaked.
  archive_entry_free(entry);
  fail(rc, "entry header");
}

void ArchiveStream::write(const char* data, std::size_t n) {
  if (n == 0) return;
  // Any negative byte count from libarchive is treated as fatal.
  fail(archive_write_data(impl_->a.get(), data, n) < 0 ? ARCHIVE_FATAL : ARCHIVE_OK, "data");
}

// Returns what produce returns. A pump thread copies the pipe's read end into the archive in 64
// KiB chunks while produce writes into the other end on this thread.
long long ArchiveStream::write_from(const std::function<long long(int fd)>& produce) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw ArchiveError(std::string("cannot write the archive: ") + std::strerror(errno));
  }
  // A larger pipe means fewer switches between the writer and the archive.
  ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  std::exception_ptr failed;
  std::thread pump([&] {
    std::vector<char> buffer(1 << 16);
    try {
      ssize_t n;
      while ((n = ::read(ends[0], buffer.data(), buffer.size())) != 0) {
        if (n < 0) {
          if (errno == EINTR) continue;
          throw ArchiveError(std::string("cannot write the archive: ") + std::strerror(errno));
        }
        write(buffer.data(), static_cast<std::size_t>(n));
      }
    } catch (...) {
      failed = std::current_exception();
    }
    // The writer's next write fails (the service ignores SIGPIPE) instead of waiting for ever.
    ::close(ends[0]);
  });
  long long result = 0;
  std::exception_ptr produce_failed;
  try {
    result = produce(ends[1]);
  } catch (...) {
    produce_failed = std::current_exception();
  }
  ::close(ends[1]);
  pump.join();
  // The archive's own failure is the cause when both failed: the writer only saw the pipe close.
  if (failed) std::rethrow_exception(failed);
  if (produce_failed) std::rethrow_exception(produce_failed);
  return result;
}

void ArchiveStream::add_file(const fs::path& source, const std::string& name, const std::atomic<bool>& stop,
                             const std::function<void(long long)>& progress) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    throw ArchiveError("cannot read " + source.string() + ": " + std::strerror(errno));
  }
  // The stat size goes into the entry header, so a file that grows or shrinks while read no longer
  // matches it.
  begin(name, static_cast<long long>(st.st_size));
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw ArchiveError("cannot read " + source.string() + ": " + std::strerror(errno));
  struct InCloser {
    int fd;
    ~InCloser() { ::close(fd); }
  } closer{in};
  std::vector<char> buffer(1 << 16);
  long long done = 0;
  ssize_t n;
  while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
    write(buffer.data(), static_cast<std::size_t>(n));
    done += n;
    // Stop is checked after each chunk is already written, so a stopped entry is left partial.
    if (stop.load()) throw Stopped();
    // Progress is cumulative: a 150 KiB file reports 65536, 131072, then 153600.
    progress(done);
  }
  if (n < 0) throw ArchiveError("cannot read " + source.string() + ": " + std::strerror(errno));
}

void ArchiveStream::close() {
  // Closing flushes the last data through the sink, after which fail() reports any swallowed write
  // error.
  fail(archive_write_close(impl_->a.get()), "close");
  if (fd_ >= 0) {
    if (::fsync(fd_) != 0)
      throw ArchiveError(std::string("cannot write the archive: ") + std::strerror(errno));
    const int fd = fd_;
    // fd_ is cleared before close(), so the destructor never closes it again even if close()
    // throws.
    fd_ = -1;
    if (::close(fd) != 0)
      throw ArchiveError(std::string("cannot write the archive: ") + std::strerror(errno));
  }
}

void write_archive(const fs::path& target, const std::vector<ArchiveEntry>& entries,
                   const ArchiveSettings& settings, const std::atomic<bool>& stop,
                   const std::function<void(double)>& progress) {
  // With a tool path set, 7-Zip goes to the external program, which can encrypt; libarchive's own
  // 7-Zip writer refuses passwords.
  if (settings.kind == ArchiveKind::SevenZip && !settings.seven_zip_tool.empty()) {
    write_7z_with_tool(settings.seven_zip_tool, target, entries, settings.password, stop, progress);
    return;
  }
  if (settings.kind == ArchiveKind::Gzip && entries.size() != 1) {
    throw ArchiveError("a gzip stream holds exactly one file");
  }
  ArchiveStream out(target, settings);
  std::uintmax_t total = 0, before = 0;
  // fs::file_size throws std::filesystem::filesystem_error for a missing source before anything is
  // written.
  for (const auto& e : entries)
    total += fs::file_size(e.source);
  for (const auto& e : entries) {
    out.add_file(e.source, e.name, stop, [&](long long done) {
      // For files of 100 and 300 bytes, 150 bytes into the second gives (100 + 150) / 400 = 0.625.
      // A total of zero reports nothing.
      if (total > 0) progress(static_cast<double>(before + done) / static_cast<double>(total));
    });
    before += fs::file_size(e.source);
  }
  out.close();
}

}  // namespace kestro::service
