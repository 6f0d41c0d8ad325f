/*
 * Builds the shell: make_builder wires setup_app, the command dispatcher and the window handler
 * onto a builder with four plugins, and setup_app, run once, picks a loopback port and a token,
 * records them as ApiConfig, launches the service, enables start-at-login on a worker, hands over
 * from the splash to "main" unless started minimized, and builds the tray.
 */
#include "startup.hpp"

#include <chrono>

#include "bridge/dispatcher.hpp"
#include "close_rule.hpp"
#include "desk/autostart.hpp"
#include "desk/dialog.hpp"
#include "desk/secret.hpp"
#include "service.hpp"
#include "tray.hpp"
#include "user_key_store.hpp"

namespace kestro {
namespace {

constexpr auto kSplashDelay = std::chrono::seconds(4);

}  // namespace

// Exact comparison only: "--minimized=1" or "-minimized" do not count, and an empty list gives
// false.
bool is_minimized(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (arg == kMinimizedFlag) return true;
  return false;
}

void close_splash_and_show(desk::App app, desk::Window splash, std::optional<desk::Window> main) {
  app.runtime().after(kSplashDelay, [splash = std::move(splash), main = std::move(main)] {
    (void)splash.close();
    if (main) {
      (void)main->show();
      (void)main->set_focus();
    }
  });
}

desk::Status setup_app(desk::App& app) {
  app.state().emplace<ServiceChildHolder>();

  auto port = find_free_port();
  // A port failure ends set-up before any token is made or any service launched.
  if (!port) return desk::make_error("Failed to bind to free port: " + port.error().message);

  std::string token = make_token();
  app.manage(ApiConfig{port.value(), token});
  launch_service(app, port.value(), token);

  // A new or changed entry is written durably, which waits for the disk: on a worker, so that
  // the windows go on starting meanwhile. The result is ignored either way.
  app.runtime().spawn([launch = app.state().get<desk::AutoLaunch>()] { (void)launch.enable(); });

  // Minimized: the splash closes at once and "main" is left as it is. Otherwise, with a splash
  // present, closing it and showing "main" wait kSplashDelay on the runtime's timer; with no
  // splash nothing is scheduled.
  if (is_minimized(app.args())) {
    if (auto splash = app.get_window(kSplashLabel)) (void)splash->close();
  } else if (auto splash = app.get_window(kSplashLabel)) {
    auto main = app.get_window(kMainLabel);
    app.runtime().spawn([app, splash = *splash, main] { close_splash_and_show(app, splash, main); });
  }

  if (auto tray = build_tray(app); !tray) return tray;

  // Blanks this local string; the ApiConfig built above holds its own string.
  token.assign(token.size(), '\0');
  return {};
}

desk::Builder make_builder(ShellOptions options) {
  desk::Builder builder;
  builder.plugin(std::make_unique<desk::AutostartPlugin>(std::vector<std::string>{kMinimizedFlag}))
      .plugin(std::make_unique<desk::ProcessPlugin>(options.sidecar_dir))
      .plugin(std::make_unique<desk::DialogPlugin>())
      .plugin(std::make_unique<desk::SecretPlugin>(std::make_shared<UserKeyStore>()))
      .invoke_handler(dispatch_command)
      .setup(setup_app)
      .on_window_event(handle_window_event);
  return builder;
}

}  // namespace kestro
