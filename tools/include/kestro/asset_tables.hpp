#pragma once
// The tables that kestro-embed-assets generates from the built web interface: every file as one
// Brotli stream under "/" + its path, the perfect-hash file index over them, the hash entries of
// the content-security policy that apply to every page, and the per-page hash index. All of it
// is constant data of the executable; the records below only refer to it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kestro/perfect_hash.hpp"

namespace kestro::assets {

struct FileEntry {
  std::string_view key;                  // "/" + the path inside dist/, e.g. "/assets/app.js"
  std::span<const std::uint8_t> stored;  // the whole file as one Brotli stream
  std::size_t unpacked = 0;              // the file's own size; 0 when not recorded
};

enum class HashKind { Script, Style };

struct HashEntry {
  HashKind kind;
  std::string_view text;  // "'sha256-" + Base64 of the digest + "'"
};

struct PageHashes {
  std::string_view key;
  std::span<const HashEntry> hashes;
};

struct StoreTables {
  PerfectHashIndex<FileEntry> files;
  std::span<const HashEntry> global_hashes;
  PerfectHashIndex<PageHashes> page_hashes;
};

// The store generated from ${KESTRO_DIST_DIR}, in the library kestro_asset_data.
extern const StoreTables embedded_store;

}  // namespace kestro::assets
