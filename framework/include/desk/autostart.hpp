#pragma once
// Start-at-login for the current user: an XDG autostart entry named by the product name.
#include <filesystem>
#include <string>
#include <vector>

#include "desk/expected.hpp"
#include "desk/plugin.hpp"

namespace desk {

// The service registered by AutostartPlugin.
class AutoLaunch {
 public:
  AutoLaunch(std::string app_name, std::filesystem::path executable, std::vector<std::string> args);
  // Writes "$XDG_CONFIG_HOME/autostart/<app name>.desktop" (XDG_CONFIG_HOME defaults to
  // ~/.config) with Exec= the quoted executable and the arguments, enabled.
  Status enable() const;
  Status disable() const;
  Expected<bool> is_enabled() const;
  std::filesystem::path entry_path() const;

 private:
  std::string app_name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

// Quotes one argument of an Exec line by the Desktop Entry rules.
std::string quote_exec_argument(std::string_view argument);

class AutostartPlugin : public Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> launch_args) : args_(std::move(launch_args)) {}
  std::string name() const override { return "autostart"; }
  Status initialize(App& app) override;
  bool handle(const std::string& command, Invocation& call) override;

 private:
  std::vector<std::string> args_;
};

// The running executable's full path.
Expected<std::filesystem::path> current_executable();

}  // namespace desk
