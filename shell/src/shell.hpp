#pragma once
// The shell's shared records and its start-up.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "desk/app.hpp"
#include "desk/process.hpp"

namespace kestro {

// Where the backup service listens and the token it expects.
struct ApiConfig {
  std::uint16_t port = 0;
  std::string token;
};

// The running service's process handle, filled once by setup_app and taken by the tray's Quit.
struct ServiceChildHolder {
  std::mutex mutex;
  std::optional<desk::ChildProcess> child;
};

using ServiceEvent = desk::ProcessEvent;

inline constexpr const char* kServiceName = "kestro-api";
inline constexpr const char* kMinimizedFlag = "--minimized";
inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kSplashLabel = "splashscreen";

// The process entry's one call: builds the application and runs it until it exits.
[[noreturn]] void run();

struct ShellOptions {
  // Where the service is looked for instead of beside the executable (tests use it).
  std::optional<std::filesystem::path> sidecar_dir;
};

// The builder with the shell's plugins and handlers, ready for a definition. Tests run it on the
// mock backend.
desk::Builder make_builder(ShellOptions options = {});

// The set-up step, called once by the framework on the UI thread.
desk::Status setup_app(desk::App& app);

// The 32-character token from the system's secure random source.
std::string make_token();
// The same rule over any source of 32-bit words (tests feed it chosen words).
std::string make_token_from(const std::function<std::uint32_t()>& next_word);
// A loopback port that was free a moment ago.
desk::Expected<std::uint16_t> find_free_port();
// True when any argument, the program path included, is exactly "--minimized".
bool is_minimized(const std::vector<std::string>& args);

void close_splash_and_show(desk::App app, desk::Window splash, std::optional<desk::Window> main);
void drain_service_events(desk::Receiver<ServiceEvent> events);

// Windows, tray and exit.
void handle_window_event(const desk::Window& window, desk::WindowEvent& event);
desk::Status build_tray(desk::App& app);
void handle_tray_menu_event(desk::App& app, const desk::MenuEvent& event);
void handle_tray_icon_event(desk::TrayIcon& tray, const desk::TrayIconEvent& event);

}  // namespace kestro
