#include "definition.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "grant.hpp"

namespace kestro {
namespace {

// A development server that serves the web interface while it is being written; the shipped
// program never uses it.
constexpr const char* kDevUrl = "http://localhost:1420";

// A valid absolute http(s) address: scheme, "://", a host, an optional port and path.
bool parses_as_address(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return false;
  auto rest = url.substr(scheme_end + 3);
  auto host = rest.substr(0, rest.find_first_of(":/"));
  return !host.empty();
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// The product's icon at 32 x 32: a blue rounded square with a white database drum, computed
// when the program is compiled.
constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

constexpr IconPixels make_icon() {
  IconPixels px{};
  auto inside_rounded = [](int x, int y) {
    constexpr int r = 7, lo = 1, hi = kIconSize - 2;
    if (x < lo || y < lo || x > hi || y > hi) return false;
    int cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
    int cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
    int dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
  };
  // The drum: an ellipse top at y=9, body down to y=23, two bands.
  auto in_ellipse = [](int x, int y, int cy) {
    int dx = x - 16, dy = y - cy;
    return dx * dx * 9 + dy * dy * 64 <= 9 * 64 * 4;  // semi-axes 8 x 3
  };
  auto on_drum = [&](int x, int y) {
    if (in_ellipse(x, y, 9) || in_ellipse(x, y, 23)) return true;
    return x >= 8 && x <= 24 && y >= 9 && y <= 23;
  };
  auto band = [&](int x, int y) {
    for (int cy : {14, 19}) {
      int dx = x - 16, dy = y - cy;
      int v = dx * dx * 9 + dy * dy * 64;
      if (v <= 9 * 64 * 4 && v > 9 * 64 * 2 && dy >= 0) return true;
    }
    return false;
  };
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      std::size_t i = static_cast<std::size_t>((y * kIconSize + x) * 4);
      if (!inside_rounded(x, y)) continue;  // transparent corners
      std::uint8_t r = 0x00, g = 0x5f, b = 0xb8;
      if (on_drum(x, y)) {
        r = g = b = 0xff;
        if (band(x, y)) { r = 0x9c; g = 0xc3; b = 0xe8; }
      }
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = 0xff;
    }
  }
  return px;
}

constexpr IconPixels kIcon = make_icon();

}  // namespace

std::vector<desk::WindowConfig> window_definitions() {
  desk::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "KV Database Backup Vaultry";
  main.width = 1000;
  main.height = 700;
  main.center = true;
  main.transparent = true;
  main.visible = false;
  main.decorations = false;

  desk::WindowConfig splash;
  splash.label = "splashscreen";
  splash.url = "/splash.html";
  splash.title = "Starting Kestro...";
  splash.width = 430;
  splash.height = 300;
  splash.center = true;
  splash.resizable = false;
  splash.transparent = true;
  splash.decorations = false;
  splash.alwaysOnTop = true;

  return {main, splash};
}

desk::ImageRef default_window_icon() {
  return desk::ImageRef{kIconSize, kIconSize, std::span<const std::uint8_t>(kIcon.data(), kIcon.size())};
}

desk::AppDefinition build_app_definition(EmbeddedAssets assets) {
  desk::AppDefinition def;
  desk::AppConfig& config = def.config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.windows = window_definitions();
  // No content-security policy, no prototype freezing, no asset protocol, plain call pattern.
  config.security = desk::SecurityConfig{};
  config.tray_declared = false;
  config.with_global_api = true;
  if (!parses_as_address(kDevUrl)) fatal(std::string("invalid development server address: ") + kDevUrl);
  config.build.dev_url = kDevUrl;
  config.build.frontend_dist = "../dist";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.bundle.external_bin = {"binaries/kestro-api"};

  auto assets_box = std::make_unique<EmbeddedAssets>(std::move(assets));

  def.package.name = config.product_name;
  auto version = desk::SemVer::parse(kVersion);
  if (!version) fatal(version.error().message);
  def.package.version = version.value();
  def.package.authors = "Kestro developers";
  def.package.description = "Kestro Database Backup Vaultry";
  def.package.package_name = "kestro-shell";

  def.grant = build_command_grant();
  def.default_window_icon = default_window_icon();
  def.assets = std::move(assets_box);
  def.page_scripts = desk::framework_page_scripts();
  return def;
}

}  // namespace kestro
