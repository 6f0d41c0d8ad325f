/*
 * Builds the application definition the framework runs with: the window list, the product name,
 * identifier and version, the command grant, the built-in icon, the embedded asset store and the
 * framework's page scripts. The version constant is parsed when the program runs, and a failed
 * parse ends the process with status 1 before any window exists.
 */
#include "definition.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "grant.hpp"
#include "icon.hpp"

namespace kestro {
namespace {

// Prints the message to standard error and exits with status 1, so callers need no error path
// after it.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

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
  // The main window starts hidden; setup_app shows it after the splash delay, unless the program
  // was started minimized.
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

desk::AppDefinition build_app_definition(EmbeddedAssets assets) {
  desk::AppDefinition def;
  desk::AppConfig& config = def.config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.windows = window_definitions();

  def.package.name = config.product_name;
  // A kVersion that does not parse as a semantic version ends the program here.
  auto version = desk::SemVer::parse(kVersion);
  if (!version) fatal(version.error().message);
  def.package.version = version.value();

  def.grant = build_command_grant();
  def.default_window_icon = default_window_icon();
  // The definition takes ownership of the asset store through a unique_ptr.
  def.assets = std::make_unique<EmbeddedAssets>(std::move(assets));
  def.page_scripts = desk::framework_page_scripts();
  return def;
}

}  // namespace kestro
