/*
 * Serves files from tables generated into the program. A look-up finds the entry through the
 * tables' file index and decodes its stored Brotli stream into a new buffer, a listing returns the
 * stored streams undecoded, and a page's content-security hashes are the global entries followed
 * by that page's own. The tables are only read, so calls need no order and share no changing
 * state.
 */
#include "assets.hpp"

#include "kestro/brotli_stream.hpp"

namespace kestro {
namespace {

// The script kind maps to Script; every other kind becomes Style.
desk::CspHash::Kind to_desk(assets::HashKind kind) {
  return kind == assets::HashKind::Script ? desk::CspHash::Kind::Script : desk::CspHash::Kind::Style;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::lookup_asset(std::string_view key) const {
  const assets::FileEntry* entry = tables_.files.find(key);
  if (!entry) return std::nullopt;
  // Decoded on every call, with the entry's unpacked size passed to the decoder.
  return decode_brotli_stream(entry->stored, entry->unpacked);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssets::list_assets() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> all;
  all.reserve(tables_.files.entries.size());
  for (const auto& entry : tables_.files.entries)
    all.emplace_back(entry.key, entry.stored);
  return all;
}

std::vector<desk::CspHash> EmbeddedAssets::page_csp_hashes(std::string_view key) const {
  std::vector<desk::CspHash> hashes;
  const assets::PageHashes* page = tables_.page_hashes.find(key);
  // Reserves the exact count so the global entries and then the page's are pushed without
  // regrowth.
  hashes.reserve(tables_.global_hashes.size() + (page ? page->hashes.size() : 0));
  for (const auto& h : tables_.global_hashes)
    hashes.push_back({to_desk(h.kind), h.text});
  if (page)
    for (const auto& h : page->hashes)
      hashes.push_back({to_desk(h.kind), h.text});
  return hashes;
}

EmbeddedAssets assemble_embedded_assets() { return EmbeddedAssets(assets::embedded_store); }

}  // namespace kestro
