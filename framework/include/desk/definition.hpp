#pragma once
// The application definition: everything fixed when the program is built that the framework
// runs it with.
#include <cstdint>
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

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
};

struct PackageInfo {
  std::string name;
  SemVer version;
};

struct AppDefinition {
  AppConfig config;
  PackageInfo package;
  std::optional<ImageRef> default_window_icon;
  CommandGrant grant;
  std::unique_ptr<AssetProvider> assets;
  std::vector<std::string_view> page_scripts;  // injected at document start, in order
};

// The framework's own page scripts, in injection order: core, start-at-login, dialog, logging,
// child process.
std::vector<std::string_view> framework_page_scripts();

}  // namespace desk
