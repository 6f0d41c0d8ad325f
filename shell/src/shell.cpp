/*
 * Wires the desktop shell together. make_builder registers the plugins, the command dispatcher,
 * setup_app and the window-event handler. setup_app runs once at start-up: it probes a loopback
 * port, makes a random token, stores both as ApiConfig and launches the backup service with them.
 * It then enables start at login, arranges the splash and main windows and builds the tray. Set-up
 * fails only when the port probe or the tray fails. A service that cannot be started is only
 * reported on standard output.
 */
#include "shell.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "assets.hpp"
#include "bridge.hpp"
#include "definition.hpp"
#include "desk/autostart.hpp"
#include "desk/dialog.hpp"
#if __has_include("desk/secret.hpp")
#include "desk/secret.hpp"
// Defined only when the secret plugin's header is present, and make_builder adds SecretPlugin only
// then.
#define KESTRO_HAVE_SECRET_PLUGIN 1
#endif

namespace kestro {
namespace {

constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTokenLength = 32;
constexpr auto kSplashDelay = std::chrono::seconds(4);

// Uniform 32-bit words from the kernel's CSPRNG, fetched in batches per thread.
std::uint32_t secure_random_word() {
  // Each thread keeps its own 64-word buffer. next starts at the end, so the first call on a
  // thread fills the buffer.
  thread_local std::array<std::uint32_t, 64> buffer;
  thread_local std::size_t next = buffer.size();
  if (next == buffer.size()) {
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    std::size_t filled = 0;
    while (filled < sizeof(buffer)) {
      // getrandom may return fewer bytes than asked, so the loop keeps going until all 256 bytes
      // are filled. An interrupted call is retried.
      ssize_t n = getrandom(bytes + filled, sizeof(buffer) - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "secure random source failed: %s\n", std::strerror(errno));
        // Any failure other than EINTR ends the process.
        std::abort();
      }
      filled += static_cast<std::size_t>(n);
    }
    next = 0;
  }
  return buffer[next++];
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string make_token_from(const std::function<std::uint32_t()>& next_word) {
  std::string token;
  token.reserve(kTokenLength);
  while (token.size() < kTokenLength) {
    std::uint32_t u = next_word();
    // Words with the five highest bits set would index past the 62 characters; dropping them
    // keeps every character equally likely.
    if (u >= 0xF8000000u) continue;
    // The top six bits pick the character: u = 0x04000000 gives index 1, 'B', and u = 0xF4000000
    // gives index 61, '9'.
    token.push_back(kTokenAlphabet[u >> 26]);
  }
  return token;
}

// The source is this thread's batch of kernel random words.
std::string make_token() { return make_token_from(secure_random_word); }

desk::Expected<std::uint16_t> find_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return desk::make_error(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

// True when any argument equals kMinimizedFlag, the same flag make_builder hands to the autostart
// plugin. An empty list gives false.
bool is_minimized(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg == kMinimizedFlag) return true;
  return false;
}

void close_splash_and_show(desk::App app, desk::Window splash, std::optional<desk::Window> main) {
  // After kSplashDelay (4 seconds), the runtime closes the splash and, when main exists, shows and
  // focuses it. Both handles are moved into the task.
  app.runtime().after(kSplashDelay, [splash = std::move(splash), main = std::move(main)] {
    (void)splash.close();
    if (main) {
      (void)main->show();
      (void)main->set_focus();
    }
  });
}

void drain_service_events(desk::Receiver<ServiceEvent> events) {
  // The service's output is not ours to keep; reading it keeps its pipes from filling up.
  while (events.receive()) {
  }
}

desk::Status setup_app(desk::App& app) {
  // Created before anything else, so the service launch below and stop_service both find the
  // holder.
  app.state().emplace<ServiceChildHolder>();

  auto port = find_free_port();
  if (!port) return desk::make_error("Failed to bind to free port: " + port.error().message);

  std::string token = make_token();
  app.manage(ApiConfig{port.value(), token});

  // Runs as an immediately called lambda, so each launch failure returns from the lambda alone and
  // set-up carries on.
  [&] {
    auto command = app.state().get<desk::Launcher>().sidecar(kServiceName);
    if (!command) {
      print_line("Error creating sidecar command: " + command.error().message);
      return;
    }
    command->args({"--port", std::to_string(port.value()), "--token", token}).creation_flags(desk::kCreateNoWindow);
    auto started = command->spawn();
    if (!started) {
      print_line("Failed to spawn sidecar: " + started.error().message);
      return;
    }
    auto& [events, child] = started.value();
    auto* holder = app.state().try_get<ServiceChildHolder>();
    {
      std::lock_guard lock(holder->mutex);
      holder->child = std::move(child);
    }
    app.runtime().spawn([events = std::move(events)]() mutable { drain_service_events(std::move(events)); });
  }();

  (void)app.state().get<desk::AutoLaunch>().enable();

  // A minimized start closes the splash at once and leaves main hidden, since its configuration
  // starts it invisible.
  if (is_minimized(app.args())) {
    if (auto splash = app.get_window(kSplashLabel)) (void)splash->close();
  } else if (auto splash = app.get_window(kSplashLabel)) {
    auto main = app.get_window(kMainLabel);
    // The delayed hand-over is scheduled from a runtime task. Without a main window, only the
    // splash closes.
    app.runtime().spawn([app, splash = *splash, main] { close_splash_and_show(app, splash, main); });
  }

  // A tray that cannot be built ends set-up with the tray's own status.
  if (auto tray = build_tray(app); !tray) return tray;

  // Overwrites this function's own token string with zero bytes before it goes out of scope.
  token.assign(token.size(), '\0');
  return {};
}

desk::Builder make_builder(ShellOptions options) {
  desk::Builder builder;
  // The argument list given to the autostart plugin is just the minimized flag.
  builder.plugin(std::make_unique<desk::AutostartPlugin>(std::vector<std::string>{kMinimizedFlag}))
      .plugin(std::make_unique<desk::ProcessPlugin>(options.sidecar_dir))
      .plugin(std::make_unique<desk::DialogPlugin>())
#ifdef KESTRO_HAVE_SECRET_PLUGIN
      .plugin(std::make_unique<desk::SecretPlugin>())
#endif
      .invoke_handler(dispatch_command)
      .setup(setup_app)
      .on_window_event(handle_window_event);
  return builder;
}

}  // namespace kestro
