#pragma once
// The shell's start-up: the builder with its plugins and handlers, and the set-up step that
// launches the service, registers start-at-login, hands over from the splash and builds the tray.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desk/app.hpp"

namespace kestro {

inline constexpr const char* kMinimizedFlag = "--minimized";
inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kSplashLabel = "splashscreen";

struct ShellOptions {
  // Where the service is looked for instead of beside the executable (tests use it).
  std::optional<std::filesystem::path> sidecar_dir;
};

// The builder with the shell's plugins and handlers, ready for a definition. Tests run it on the
// mock backend.
desk::Builder make_builder(ShellOptions options = {});

// The set-up step, called once by the framework on the UI thread.
desk::Status setup_app(desk::App& app);

// True when any argument, the program path included, is exactly "--minimized".
bool is_minimized(const std::vector<std::string>& args);

// Four seconds from now, closes the splash and shows and focuses the main window.
void close_splash_and_show(desk::App app, desk::Window splash, std::optional<desk::Window> main);

}  // namespace kestro
