// Packing backup files with libarchive: ZIP (optionally encrypted), 7-Zip, tar.gz and
// a single gzip stream.
#pragma once

#include <atomic>
#include <functional>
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

// Writes `target` (a new private file). Gzip takes exactly one entry.
void write_archive(const fs::path& target, const std::vector<ArchiveEntry>& entries,
                   const ArchiveSettings& settings, const std::atomic<bool>& stop,
                   const std::function<void(double)>& progress);

}  // namespace kestro::service
