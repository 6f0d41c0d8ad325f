#pragma once
// The shell's shared records and its start-up.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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

// The builder with the shell's plugins and handlers, ready for a definition. Tests run it on the
// mock backend.
desk::Builder make_builder();

// The set-up step, called once by the framework on the UI thread.
desk::Status setup_app(desk::App& app);

// The 32-character token from the system's secure random source.
std::string make_token();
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
