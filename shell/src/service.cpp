/*
 * Starts and stops the backup service process. A token and a probed loopback port go to the
 * service as arguments. launch_service stores the process handle in the app's ServiceChildHolder
 * under its mutex and drains the process events on the runtime. stop_service later takes the
 * handle out and terminates the process.
 */
#include "service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "secure_random.hpp"

namespace kestro {
namespace {

constexpr std::size_t kTokenLength = 32;

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// kTokenLength (32) characters from secure_random's alphanumeric set.
std::string make_token() { return secure_random::random_text(kTokenLength, secure_random::kAlphanumeric); }

desk::Expected<std::uint16_t> find_free_port() {
  // SOCK_CLOEXEC keeps this probe socket from being inherited by the service process spawned
  // later.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return desk::make_error(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads which one it chose.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return desk::make_error(err);
  }
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return desk::make_error("cannot read the bound address: " + err);
  }
  // Closed at once: the port is free again when the service binds it.
  ::close(fd);
  // ntohs turns the network-order port into host order: the bytes 0x1F 0x90 give 8080.
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

void launch_service(desk::App& app, std::uint16_t port, const std::string& token) {
  auto command = app.state().get<desk::Launcher>().sidecar(kServiceName);
  if (!command) {
    print_line("Error creating sidecar command: " + command.error().message);
    return;
  }
  command->args({"--port", std::to_string(port), "--token", token}).creation_flags(desk::kCreateNoWindow);
  auto started = command->spawn();
  if (!started) {
    print_line("Failed to spawn sidecar: " + started.error().message);
    return;
  }
  // The event receiver and the process handle part ways here: the handle goes into the holder and
  // the receiver into the draining task.
  auto& [events, child] = started.value();
  auto* holder = app.state().try_get<ServiceChildHolder>();
  {
    std::lock_guard lock(holder->mutex);
    holder->child = std::move(child);
  }
  // The receiver is moved into the runtime task, so reading the events never blocks the caller.
  app.runtime().spawn([events = std::move(events)]() mutable { drain_service_events(std::move(events)); });
}

void drain_service_events(desk::Receiver<ServiceEvent> events) {
  // The service's output is not ours to keep; reading it keeps its pipes from filling up.
  while (events.receive()) {
  }
}

void stop_service(desk::App& app) {
  auto* holder = app.state().try_get<ServiceChildHolder>();
  if (!holder) return;
  std::lock_guard lock(holder->mutex);
  // Moving out of an optional leaves it engaged, so the reset below is what makes a second call
  // find no child and do nothing.
  if (auto child = std::move(holder->child)) {
    holder->child.reset();
    (void)child->terminate(kServiceEndGrace);
  }
}

}  // namespace kestro
