#pragma once
// The embedded asset store: the web interface's files, generated into the executable at build
// time, with their perfect-hash index.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "desk/assets.hpp"

namespace kestro {

class EmbeddedAssets final : public desk::AssetProvider {
 public:
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override;
  std::vector<desk::CspHash> page_csp_hashes(std::string_view key) const override;
};

// Fills the store's record from the generated tables.
EmbeddedAssets assemble_embedded_assets();

}  // namespace kestro
