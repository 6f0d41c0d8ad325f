#pragma once
// The backup service beside the shell: started once at set-up on a fresh loopback port with a
// fresh token, and ended by the tray's Quit.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "desk/app.hpp"
#include "desk/process.hpp"

namespace kestro {

inline constexpr const char* kServiceName = "kestro-api";

// The running service's process handle, filled once by setup_app and taken by the tray's Quit.
struct ServiceChildHolder {
  std::mutex mutex;
  std::optional<desk::ChildProcess> child;
};

using ServiceEvent = desk::ProcessEvent;

// The 32-character alphanumeric token from the system's secure random source.
std::string make_token();
// A loopback port that was free a moment ago.
desk::Expected<std::uint16_t> find_free_port();

// Starts the service beside the executable with `--port` and `--token`, keeps its handle in
// the app's ServiceChildHolder and drains its output on the runtime. A service that cannot be
// started is reported on standard output, and start-up goes on without it.
void launch_service(desk::App& app, std::uint16_t port, const std::string& token);

// Reads the service's events until it ends, so its pipes never fill up.
void drain_service_events(desk::Receiver<ServiceEvent> events);

// Kills the service when it runs; at most once.
void stop_service(desk::App& app);

}  // namespace kestro
