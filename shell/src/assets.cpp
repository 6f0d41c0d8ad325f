#include "assets.hpp"

namespace kestro {
namespace {
constexpr std::string_view kIndex =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>database-backup</title></head>"
    "<body><div id=\"root\">Kestro</div></body></html>";
constexpr std::string_view kSplash =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title>Kestro Starting</title></head>"
    "<body style=\"margin:0;background:#005fb8\"></body></html>";
}  // namespace

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::lookup_asset(std::string_view key) const {
  std::string_view page;
  if (key == "/index.html") page = kIndex;
  else if (key == "/splash.html") page = kSplash;
  else return std::nullopt;
  return std::vector<std::uint8_t>(page.begin(), page.end());
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssets::list_assets() const {
  return {};
}

std::vector<desk::CspHash> EmbeddedAssets::page_csp_hashes(std::string_view) const { return {}; }

EmbeddedAssets assemble_embedded_assets() { return EmbeddedAssets{}; }

}  // namespace kestro
