/*
 * Tests the shell's handling of closes, tray clicks and tray menu choices on the mock backend, and
 * the Quit sequence that ends the service. Each test builds a Shell in its own TempEnv. The quit
 * tests install their own shell scripts as the service to control how it answers SIGTERM, and time
 * how long Quit holds the caller up. The helpers read the service pid from the child holder under
 * its mutex and poll until that pid is gone.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "shell_fixture.hpp"

using namespace kestro;
using namespace kestro::testing;
using namespace std::chrono_literals;
using Kind = desk::TrayIconEvent::Kind;

namespace {

// Checks every 10 ms until the deadline; it returns true as soon as the pid no longer exists.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The launcher reaps the child, so a vanished pid means it has ended.
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Uses get rather than try_get, so the holder must have been registered; it gives -1 when the
// holder is empty.
pid_t service_pid(const desk::App& app) {
  auto& holder = app.state().get<ServiceChildHolder>();
  std::lock_guard lock(holder.mutex);
  return holder.child ? holder.child->pid() : -1;
}

// Hides "main" the way a close would, so the test can see whether something brings it back.
void hide_main(Shell& shell) {
  (void)shell.app->get_window("main")->hide();
  // Pending work is run so the hide reaches the mock window. The ASSERT below ends only this
  // helper, not the calling test.
  shell.backend->run_pending();
  ASSERT_FALSE(shell.backend->window("main")->visible);
}

}  // namespace

// Closes from the window manager, from the page and from the shell itself must all hide the window
// without destroying it, and none of them may ask the app to quit.
TEST(WindowRule, EveryCloseRequestHidesAndIsRefused) {
  TempEnv env;
  Shell shell({"/opt/kestro/kestro"}, env);
  ASSERT_TRUE(shell.app) << shell.error;
  auto& backend = *shell.backend;
  (void)shell.app->get_window("main")->show();
  backend.run_pending();

  // The window manager's close (Alt+F4, the taskbar), on both windows.
  for (const char* label : {"main", "splashscreen"}) {
    (void)shell.app->get_window(label)->show();
    backend.run_pending();
    EXPECT_TRUE(backend.close_from_window_manager(label)) << label;
    EXPECT_FALSE(backend.window(label)->visible) << label;
    EXPECT_FALSE(backend.window(label)->destroyed) << label;
  }

  // The page's own close of "main" after its exit question.
  (void)shell.app->get_window("main")->show();
  backend.run_pending();
  // The page's close command, sent with no arguments.
  auto answer = backend.invoke("main", "plugin:window|close");
  ASSERT_TRUE(answer);
  backend.run_pending();
  EXPECT_FALSE(backend.window("main")->visible);
  EXPECT_FALSE(backend.window("main")->destroyed);

  // The shell's own close of the splash.
  (void)shell.app->get_window("splashscreen")->show();
  backend.run_pending();
  (void)shell.app->get_window("splashscreen")->close();
  backend.run_pending();
  EXPECT_FALSE(backend.window("splashscreen")->visible);
  EXPECT_FALSE(backend.window("splashscreen")->destroyed);
  EXPECT_FALSE(backend.quit_requested());
}

// A left click shows and focuses "main" whether the button is down or up. Other buttons, double
// clicks and hover events leave it hidden. The start is minimized, and "main" is hidden again
// before each case.
TEST(TrayIcon, OnlyALeftClickShowsMain) {
  struct Case {
    desk::TrayIconEvent event;
    bool shows;
  };
  const Case cases[] = {
      {{Kind::Click, desk::MouseButton::Left, desk::ButtonState::Down}, true},
      {{Kind::Click, desk::MouseButton::Left, desk::ButtonState::Up}, true},
      {{Kind::Click, desk::MouseButton::Right, desk::ButtonState::Up}, false},
      {{Kind::Click, desk::MouseButton::Middle, desk::ButtonState::Up}, false},
      {{Kind::DoubleClick, desk::MouseButton::Left, desk::ButtonState::Up}, false},
      {{Kind::Enter, desk::MouseButton::Left, desk::ButtonState::Up}, false},
      {{Kind::Move, desk::MouseButton::Left, desk::ButtonState::Up}, false},
      {{Kind::Leave, desk::MouseButton::Left, desk::ButtonState::Up}, false},
  };
  TempEnv env;
  Shell shell({"/opt/kestro/kestro", "--minimized"}, env);
  ASSERT_TRUE(shell.app) << shell.error;
  for (const auto& c : cases) {
    hide_main(shell);
    shell.backend->click_tray(0, c.event);
    shell.backend->run_pending();
    auto main = shell.backend->window("main");
    EXPECT_EQ(main->visible, c.shows)
        << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button);
    EXPECT_EQ(main->focused, c.shows);
  }
}

TEST(TrayMenu, ShowBringsMainBackAndOtherIdsDoNothing) {
  TempEnv env;
  Shell shell({"/opt/kestro/kestro", "--minimized"}, env);
  ASSERT_TRUE(shell.app) << shell.error;
  // Near-miss ids differ in case, have a trailing space, are cut short, are empty or are another
  // word. None of them shows "main" or quits.
  for (const char* id : {"Show", "show ", "sho", "QUIT", "quit ", "", "exit"}) {
    hide_main(shell);
    shell.backend->choose_tray_menu(0, id);
    shell.backend->run_pending();
    EXPECT_FALSE(shell.backend->window("main")->visible) << id;
    EXPECT_FALSE(shell.backend->quit_requested()) << id;
  }
  shell.backend->choose_tray_menu(0, "show");
  shell.backend->run_pending();
  EXPECT_TRUE(shell.backend->window("main")->visible);
  EXPECT_TRUE(shell.backend->window("main")->focused);
}

// The recording service ends with `exec sleep 600`, so it is still running when Quit is chosen.
TEST(TrayMenu, QuitKillsARunningServiceAndExitsZero) {
  TempEnv env;
  env.install_recording_service();
  Shell shell({"/opt/kestro/kestro", "--minimized"}, env);
  ASSERT_TRUE(shell.app) << shell.error;
  pid_t pid = service_pid(*shell.app);
  // A positive pid means the spawn worked; service_pid gives -1 for an empty holder.
  ASSERT_GT(pid, 0);
  shell.backend->choose_tray_menu(0, "quit");
  EXPECT_TRUE(shell.backend->quit_requested());
  EXPECT_EQ(shell.backend->exit_code(), 0);
  EXPECT_TRUE(gone_within(pid, 5s));
  EXPECT_EQ(service_pid(*shell.app), -1);  // the holder is empty afterwards
}

// Each script sets its TERM trap and only then creates "$0.ready". Waiting for that file means
// SIGTERM never arrives before the trap is in place. The first trap writes "$0.cleaned" and exits;
// the empty trap ignores TERM, so only a kill ends that service.
TEST(TrayMenu, QuitAsksTheServiceToEndFirstAndKillsOneThatWillNot) {
  struct Case {
    const char* name;
    const char* on_term;  // the service's answer to SIGTERM, as a shell trap
    bool cleaned_up;
  };
  const Case cases[] = {
      {"cleans up and ends", "echo cleaned > \"$0.cleaned\"; exit 0", true},
      {"takes no notice", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempEnv env;
    const auto service = env.bin() / kServiceName;
    std::ofstream(service) << "#!/bin/sh\ntrap '" << c.on_term << "' TERM\n: > \"$0.ready\"\n"
                           << "while :; do sleep 0.05; done\n";
    std::filesystem::permissions(service, std::filesystem::perms::owner_all);
    Shell shell({"/opt/kestro/kestro", "--minimized"}, env);
    ASSERT_TRUE(shell.app) << shell.error;
    const pid_t pid = service_pid(*shell.app);
    ASSERT_GT(pid, 0);
    const auto ready = std::filesystem::path(service.string() + ".ready");
    // Waits up to 500 × 10 ms, about five seconds, for the script to be ready.
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(ready));

    // Quit is timed because choosing it blocks until the service has ended or the grace has run
    // out.
    const auto asked_at = std::chrono::steady_clock::now();
    shell.backend->choose_tray_menu(0, "quit");
    const auto took = std::chrono::steady_clock::now() - asked_at;
    EXPECT_TRUE(shell.backend->quit_requested());
    EXPECT_EQ(shell.backend->exit_code(), 0);
    EXPECT_TRUE(gone_within(pid, 5s));
    EXPECT_EQ(std::filesystem::exists(service.string() + ".cleaned"), c.cleaned_up);
    // A service that ends when asked holds Quit up no longer than it takes; one that does not,
    // for the grace and no more.
    if (c.cleaned_up) {
      EXPECT_LT(took, kServiceEndGrace);
    } else {
      EXPECT_GE(took, kServiceEndGrace);
      // A service that ignores TERM must hold Quit up for the grace, and for no more than two
      // seconds beyond it.
      EXPECT_LT(took, kServiceEndGrace + 2s);
    }
  }
}

TEST(TrayMenu, QuitAfterTheServiceEndedOrNeverStartedStillExitsZero) {
  {
    TempEnv env;
    auto service = env.bin() / kServiceName;
    std::ofstream(service) << "#!/bin/sh\nexit 3\n";
    std::filesystem::permissions(service, std::filesystem::perms::owner_all);
    Shell shell({"/opt/kestro/kestro", "--minimized"}, env);
    ASSERT_TRUE(shell.app) << shell.error;
    pid_t pid = service_pid(*shell.app);
    ASSERT_GT(pid, 0);
    // A service that exits by itself at once is reaped, and nothing starts it again.
    EXPECT_TRUE(gone_within(pid, 5s));        // ended by itself; nothing restarts it
    EXPECT_EQ(service_pid(*shell.app), pid);  // its handle stays until Quit
    shell.backend->choose_tray_menu(0, "quit");
    EXPECT_TRUE(shell.backend->quit_requested());
    EXPECT_EQ(shell.backend->exit_code(), 0);
  }
  {
    TempEnv env;  // no service at all
    ::testing::internal::CaptureStdout();
    Shell shell({"/opt/kestro/kestro", "--minimized"}, env);
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(shell.app) << shell.error;
    shell.backend->choose_tray_menu(0, "quit");
    EXPECT_TRUE(shell.backend->quit_requested());
    EXPECT_EQ(shell.backend->exit_code(), 0);
  }
}
