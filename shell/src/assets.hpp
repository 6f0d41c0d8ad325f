#pragma once
// The embedded asset store: the web interface's files, generated into the executable at build
// time (tools/, from dist/), each kept as one Brotli stream under "/" + its path, with their
// perfect-hash index and the content-security hash entries.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "desk/assets.hpp"
#include "kestro/asset_tables.hpp"
#include "kestro/brotli_stream.hpp"

namespace kestro {

// Read-only and lock-free: every look-up has its own decoder and output buffer, so any number of
// the runtime's workers may ask at once.
class EmbeddedAssets final : public desk::AssetProvider {
 public:
  // A store that holds nothing.
  EmbeddedAssets() = default;
  // A store over generated tables, which must outlive it (they are constant data).
  explicit EmbeddedAssets(const assets::StoreTables& tables) : tables_(tables) {}

  // Does nothing: the tables are ready when the program starts.
  void setup() override {}
  // The unpacked file stored under exactly `key` ("/index.html"), decoded afresh on every call;
  // nothing for an unknown key or a stream that does not decode.
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const override;
  // Every entry as (key, stored Brotli stream), in table order.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override;
  // The global hash entries, then those the per-page index holds for `key`.
  std::vector<desk::CspHash> page_csp_hashes(std::string_view key) const override;

  const assets::StoreTables& tables() const { return tables_; }

 private:
  assets::StoreTables tables_{};
};

// Fills the store's record from the tables generated for this build.
EmbeddedAssets assemble_embedded_assets();

}  // namespace kestro
