#pragma once
// The backup service beside the shell: started once at set-up on a fresh loopback port with a
// fresh token, and ended by the tray's Quit.
#include <chrono>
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

// Ends the service when it runs, at most once: asked to end first, so that a run it is in the
// middle of removes what it wrote, and killed if it has not ended within kServiceEndGrace.
void stop_service(desk::App& app);

// Long enough for the service to stop a run and remove its partial files, short enough that a
// service that hangs holds up Quit only briefly; a service that ends at once is not waited for.
inline constexpr std::chrono::milliseconds kServiceEndGrace{3000};

}  // namespace kestro
