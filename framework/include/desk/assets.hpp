#pragma once
// The provider of the program's own pages and files, served through the page protocol.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace desk {

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view text;  // "'sha256-...'"
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup() {}
  // The unpacked bytes stored under exactly `key`, or nothing.
  virtual std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const = 0;
  // Every entry as (key, stored bytes), in table order.
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const = 0;
  virtual std::vector<CspHash> page_csp_hashes(std::string_view key) const = 0;
};

}  // namespace desk
