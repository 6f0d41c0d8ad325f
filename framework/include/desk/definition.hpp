#pragma once
// The application definition: everything fixed when the program is built that the framework
// runs it with.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/acl.hpp"
#include "desk/assets.hpp"
#include "desk/expected.hpp"
#include "desk/image.hpp"
#include "desk/window_config.hpp"

namespace desk {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build metadata, empty when none
  static Expected<SemVer> parse(std::string_view text);
  bool operator==(const SemVer&) const = default;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool disable_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  enum class Pattern { Plain, Isolation } pattern = Pattern::Plain;
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> headers;
};

struct BuildConfig {
  std::optional<std::string> dev_url;  // a development server; unused by the shipped program
  std::string frontend_dist;           // a directory, so pages come from the page protocol
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool tray_declared = false;
  bool with_global_api = true;
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppDefinition {
  AppConfig config;
  PackageInfo package;
  std::optional<ImageRef> app_icon;
  std::optional<ImageRef> default_window_icon;
  std::optional<ImageRef> tray_icon;
  CommandGrant grant;
  std::unique_ptr<AssetProvider> assets;
  std::vector<std::string_view> page_scripts;  // injected at document start, in order
};

// The framework's own page scripts, in injection order: core, start-at-login, dialog, logging,
// child process.
std::vector<std::string_view> framework_page_scripts();

}  // namespace desk
