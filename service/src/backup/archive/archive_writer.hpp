// Packing backup files with libarchive: ZIP (optionally encrypted), 7-Zip, tar.gz and
// a single gzip stream. ZIP, tar.gz and gzip are written as their entries come
// (ArchiveStream), so a backup's files can go into the archive while they are made.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files.hpp"

namespace kestro::service {

// A backup that could not be packed, with the reason the operator sees.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ArchiveKind { Zip, SevenZip, TarGz, Gzip };

struct ArchiveEntry {
  fs::path source;   // file on disk
  std::string name;  // name inside the archive
};

struct ArchiveSettings {
  ArchiveKind kind = ArchiveKind::Zip;
  std::string password;  // ZIP, and 7-Zip made by the 7z program; empty = not encrypted
  bool aes256 = false;   // AES-256 instead of the traditional PKWARE cipher
  bool store = false;    // ZIP entries kept uncompressed
  // 7-Zip: the 7z program that writes the archive (on every core); empty: the library does.
  fs::path seven_zip_tool;
};

// An archive written entry by entry, each entry's bytes compressed (and encrypted) as they
// are written: ZIP, tar.gz and gzip (one entry). A ZIP entry may be of unknown size (its
// sizes follow its data); a tar entry needs its size first, as the format puts it in the
// entry's header. Not 7-Zip, whose writers need the whole of their input first.
class ArchiveStream {
 public:
  // Into the new private file `target`.
  ArchiveStream(const fs::path& target, const ArchiveSettings& settings);
  // Into the entry `name` of `outer` (an archive inside an archive), which stays open for it
  // until this one is closed.
  ArchiveStream(ArchiveStream& outer, const std::string& name, const ArchiveSettings& settings);
  ~ArchiveStream();  // an archive not closed is left unfinished
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  // Starts the next entry; the one before ends with it.
  void begin(const std::string& name, std::optional<long long> size);
  void write(const char* data, std::size_t n);
  // Runs `produce` with a descriptor whose bytes become the current entry's data, moved on
  // as they come (through a pipe, on a thread of its own; the process ignores SIGPIPE, so a
  // write after the archive failed fails instead of ending it); returns what `produce` returns.
  // Throws what `produce` throws, or ArchiveError when the archive could not take them.
  long long write_from(const std::function<long long(int fd)>& produce);
  // Adds the file `source` whole under `name`; `progress` is told the bytes added so far.
  void add_file(const fs::path& source, const std::string& name, const std::atomic<bool>& stop,
                const std::function<void(long long)>& progress);
  // Ends the archive; a file is on disk (synced) when this returns.
  void close();
  // The archive's bytes written so far.
  long long bytes_out() const { return bytes_out_.load(); }

 private:
  struct Impl;
  void open(const ArchiveSettings& settings);
  void fail(int rc, const char* what);  // throws when rc is an error
  std::unique_ptr<Impl> impl_;
  ArchiveStream* outer_ = nullptr;
  int fd_ = -1;
  std::atomic<long long> bytes_out_{0};  // written on the pump's thread, read on the run's
};

// Writes `target` (a new private file). Gzip takes exactly one entry.
void write_archive(const fs::path& target, const std::vector<ArchiveEntry>& entries,
                   const ArchiveSettings& settings, const std::atomic<bool>& stop,
                   const std::function<void(double)>& progress);

}  // namespace kestro::service
