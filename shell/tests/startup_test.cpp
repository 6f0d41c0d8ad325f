/*
 * Tests the shell's start-up: the --minimized check, port finding, and full builds on the mock
 * backend through the Shell fixture. The full builds check the spawned service's arguments, the
 * start-at-login entry, the splash-to-main handover driven by a manual clock, and the tray. Other
 * tests cover a missing service, a tray that fails, and the app definition itself. The service and
 * the start-at-login entry are written off the test's thread, so the helpers poll the file system
 * for a bounded time instead of checking once.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "bridge/dispatcher.hpp"
#include "shell_fixture.hpp"

using namespace kestro;
using namespace kestro::testing;
using namespace std::chrono_literals;

namespace {

// Polls up to 400 × 10 ms, about four seconds. The recording service writes a .tmp file and then
// renames it, so once the file exists it is complete. If it never appears, the stream fails and
// the result is empty.
std::vector<std::string> read_lines_when_written(const std::filesystem::path& file) {
  for (int i = 0; i < 400 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(10ms);
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Start-at-login is written on a worker of the runtime, so the entry comes shortly after set-up.
bool exists_soon(const std::filesystem::path& file) {
  for (int i = 0; i < 400; ++i) {
    if (std::filesystem::exists(file)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Signal 0 only checks that the pid exists; a child not yet reaped still counts as alive.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Only output printed during `body` is returned; capture starts just before it and ends just
// after.
std::string capture_stdout(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace

// Only an exact "--minimized" counts, at any position in the arguments including the first; a
// different case, one dash, a value, a trailing space or a missing dash do not.
TEST(Minimized, OnlyTheExactWordAnywhereCounts) {
  struct Case {
    std::vector<std::string> args;
    bool minimized;
  };
  const Case cases[] = {
      {{"/usr/bin/kestro", "--minimized"}, true},
      {{"/usr/bin/kestro", "--minimized", "--other"}, true},
      {{"/usr/bin/kestro", "a", "--minimized", "b"}, true},
      {{"--minimized"}, true},  // the program path itself counts
      {{"/usr/bin/kestro"}, false},
      {{"/usr/bin/kestro", "--Minimized"}, false},
      {{"/usr/bin/kestro", "--MINIMIZED"}, false},
      {{"/usr/bin/kestro", "-minimized"}, false},
      {{"/usr/bin/kestro", "--minimized=true"}, false},
      {{"/usr/bin/kestro", "--minimized "}, false},
      {{"/usr/bin/kestro", "minimized"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_minimized(c.args), c.minimized) << ::testing::PrintToString(c.args);
}

// A second search right after the first must also succeed; the two ports are not compared.
TEST(FreePort, IsNonZeroAndBindableAgain) {
  auto port = find_free_port();
  ASSERT_TRUE(port.ok()) << port.error().message;
  EXPECT_NE(port.value(), 0);
  auto other = find_free_port();
  ASSERT_TRUE(other.ok());
}

TEST(Setup, NormalStartLaunchesTheServiceAndHandsOverAfterFourSeconds) {
  TempEnv env;
  env.install_recording_service();
  std::string out;
  std::optional<Shell> shell;
  // The Shell is built inside the capture so anything printed during start-up lands in `out`; it
  // is an optional because it is created in the lambda.
  out = capture_stdout([&] { shell.emplace(std::vector<std::string>{"/opt/kestro/kestro"}, env); });
  ASSERT_TRUE(shell->app) << shell->error;
  EXPECT_EQ(out, "");  // a normal start prints nothing
  auto& backend = *shell->backend;
  auto& app = *shell->app;

  // The service got exactly the port and token the page will be told.
  const auto* config = app.state().try_get<ApiConfig>();
  ASSERT_NE(config, nullptr);
  // The token is 32 characters long.
  EXPECT_EQ(config->token.size(), 32u);
  auto args = read_lines_when_written(env.service_args_file());
  // The service gets exactly four arguments in this order, with the same values the shell stores
  // in ApiConfig.
  EXPECT_EQ(args,
            (std::vector<std::string>{"--port", std::to_string(config->port), "--token", config->token}));
  auto* holder = app.state().try_get<ServiceChildHolder>();
  ASSERT_NE(holder, nullptr);
  pid_t service_pid;
  {
    // The child is read under the holder's own mutex, the one the fixture's destructor also takes.
    std::lock_guard lock(holder->mutex);
    ASSERT_TRUE(holder->child.has_value());
    service_pid = holder->child->pid();
  }
  EXPECT_TRUE(process_alive(service_pid));

  // Start-at-login is registered on every start.
  auto entry = env.root() / "config" / "autostart" / (std::string(kProductName) + ".desktop");
  EXPECT_TRUE(exists_soon(entry));

  // Splash up, main hidden, until the 4-second timer fires.
  ASSERT_TRUE(shell->runtime.wait_for_timers(1));
  backend.run_pending();
  EXPECT_TRUE(backend.window("splashscreen")->visible);
  EXPECT_FALSE(backend.window("main")->visible);
  // 3900 ms is short of the four seconds, so the splash must still be up; the next 100 ms reaches
  // 4000 ms exactly.
  shell->runtime.advance(3900ms);
  backend.run_pending();
  EXPECT_TRUE(backend.window("splashscreen")->visible);
  shell->runtime.advance(100ms);
  backend.run_pending();  // the window calls reach the UI thread
  backend.run_pending();  // the close request passes the window rule
  auto splash = backend.window("splashscreen");
  auto main = backend.window("main");
  EXPECT_FALSE(splash->visible);
  EXPECT_FALSE(splash->destroyed);  // hidden, never destroyed
  // The splash got exactly one operation, a Hide: no close and no destroy.
  EXPECT_EQ(splash->ops, (std::vector<desk::WindowOp>{desk::WindowOp::Hide}));
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);

  // The tray is there, Show above Quit.
  auto trays = backend.trays();
  ASSERT_EQ(trays.size(), 1u);
  ASSERT_TRUE(trays[0].spec.menu);
  ASSERT_EQ(trays[0].spec.menu->items.size(), 2u);
  EXPECT_EQ(trays[0].spec.menu->items[0].id, "show");
  EXPECT_EQ(trays[0].spec.menu->items[0].text, "Show");
  EXPECT_EQ(trays[0].spec.menu->items[1].id, "quit");
  EXPECT_EQ(trays[0].spec.menu->items[1].text, "Quit");
  for (const auto& item : trays[0].spec.menu->items) {
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.accelerator);
  }
  ASSERT_TRUE(trays[0].spec.icon);
  EXPECT_EQ(trays[0].spec.icon->width, 32u);
  // 32 × 32 pixels at 4 bytes each is 4096 bytes of RGBA.
  EXPECT_EQ(trays[0].spec.icon->rgba.size(), 32u * 32u * 4u);
}

// With --minimized the splash is hidden at once and no handover timer remains, so even ten seconds
// later "main" stays hidden.
TEST(Setup, MinimizedStartClosesTheSplashAtOnceAndShowsNothing) {
  TempEnv env;
  env.install_recording_service();
  Shell shell({"/opt/kestro/kestro", "--minimized"}, env);
  ASSERT_TRUE(shell.app) << shell.error;
  shell.backend->run_pending();
  EXPECT_FALSE(shell.backend->window("splashscreen")->visible);
  EXPECT_FALSE(shell.backend->window("main")->visible);
  shell.runtime.advance(10s);
  shell.backend->run_pending();
  EXPECT_FALSE(shell.backend->window("main")->visible);
  EXPECT_EQ(shell.runtime.pending_timers(), 0u);
  // Everything else is as in a normal start.
  EXPECT_EQ(read_lines_when_written(env.service_args_file()).size(), 4u);
  EXPECT_TRUE(exists_soon(env.root() / "config" / "autostart" / (std::string(kProductName) + ".desktop")));
  EXPECT_EQ(shell.backend->trays().size(), 1u);
}

// Without the service, start-up prints one line about the failed spawn and goes on. ApiConfig is
// still registered, the child holder stays empty, and the start-at-login entry and the tray still
// appear.
TEST(Setup, MissingServiceIsReportedAndStartUpGoesOn) {
  TempEnv env;  // no kestro-api in its bin folder
  std::optional<Shell> shell;
  std::string out =
      capture_stdout([&] { shell.emplace(std::vector<std::string>{"/opt/kestro/kestro"}, env); });
  ASSERT_TRUE(shell->app) << shell->error;
  // rfind from position 0 is a prefix test: it finds the text only if the output starts with it.
  EXPECT_EQ(out.rfind("Failed to spawn sidecar: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_NE(shell->app->state().try_get<ApiConfig>(), nullptr);  // registered all the same
  auto* holder = shell->app->state().try_get<ServiceChildHolder>();
  ASSERT_NE(holder, nullptr);
  EXPECT_FALSE(holder->child.has_value());
  EXPECT_TRUE(exists_soon(env.root() / "config" / "autostart" / (std::string(kProductName) + ".desktop")));
  EXPECT_EQ(shell->backend->trays().size(), 1u);
}

// Two starts in the same environment must not share a token or a port.
TEST(Setup, TwoStartsGetTheirOwnPortAndToken) {
  TempEnv env;
  env.install_recording_service();
  Shell first({"/opt/kestro/kestro"}, env);
  Shell second({"/opt/kestro/kestro"}, env);
  ASSERT_TRUE(first.app && second.app);
  const auto& a = first.app->state().get<ApiConfig>();
  const auto& b = second.app->state().get<ApiConfig>();
  EXPECT_NE(a.token, b.token);
  EXPECT_NE(a.port, 0);
  EXPECT_NE(b.port, 0);
  EXPECT_NE(a.port, b.port);
}

// No service is installed here, which on its own does not stop start-up, so each failure must come
// from the injected tray fault. --minimized keeps the splash timer out of the way.
TEST(Setup, ATrayThatCannotBeBuiltStopsStartUp) {
  struct Case {
    const char* what;
    std::function<void(desk::MockBackend&)> inject;
  };
  const Case cases[] = {
      {"quit entry", [](desk::MockBackend& b) { b.fail_menu_item = "quit"; }},
      {"show entry", [](desk::MockBackend& b) { b.fail_menu_item = "show"; }},
      {"menu", [](desk::MockBackend& b) { b.fail_menu = true; }},
      {"icon", [](desk::MockBackend& b) { b.fail_tray = true; }},
  };
  for (const auto& c : cases) {
    TempEnv env;
    auto backend = std::make_shared<desk::MockBackend>();
    c.inject(*backend);
    ManualRuntime runtime;
    auto builder = make_builder(ShellOptions{env.bin()});
    builder.runtime(runtime).args({"/opt/kestro/kestro", "--minimized"});
    auto built = builder.build(build_app_definition(assemble_embedded_assets()), backend);
    EXPECT_FALSE(built.ok()) << c.what;
  }
}

// Two builds of the definition must agree, down to the grant table.
TEST(Definition, IsTheSameOnEveryBuildAndCarriesTheWindows) {
  auto a = build_app_definition(assemble_embedded_assets());
  auto b = build_app_definition(assemble_embedded_assets());
  EXPECT_EQ(a.config.product_name, "Kestro-Database-Backup");
  EXPECT_EQ(a.config.identifier, "com.kestro.Database-Backup");
  EXPECT_EQ(a.package.name, a.config.product_name);
  EXPECT_EQ(a.package.version, (desk::SemVer{3, 2, 2, "", ""}));
  ASSERT_EQ(a.config.windows.size(), 2u);
  const auto& main = a.config.windows[0];
  const auto& splash = a.config.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.width, 1000);
  EXPECT_EQ(main.height, 700);
  EXPECT_TRUE(main.center && main.transparent && main.resizable);
  EXPECT_FALSE(main.visible || main.decorations || main.alwaysOnTop);
  EXPECT_EQ(splash.label, "splashscreen");
  EXPECT_EQ(splash.url, "/splash.html");
  EXPECT_EQ(splash.width, 430);
  EXPECT_EQ(splash.height, 300);
  EXPECT_TRUE(splash.visible && splash.alwaysOnTop && splash.center && splash.transparent);
  EXPECT_FALSE(splash.resizable || splash.decorations);
  EXPECT_FALSE(main.minWidth || main.maxWidth || splash.minWidth || splash.maxHeight);
  ASSERT_TRUE(a.default_window_icon);
  EXPECT_EQ(a.default_window_icon->width, 32u);
  EXPECT_EQ(a.default_window_icon->rgba.size(), 4096u);
  // Equal data pointers mean both definitions refer to the same icon buffer.
  EXPECT_EQ(a.default_window_icon->rgba.data(),
            b.default_window_icon->rgba.data());  // referred to, not copied
  EXPECT_EQ(a.grant.allowed, b.grant.allowed);
}
