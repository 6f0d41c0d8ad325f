/*
 * Tests the state registry, the bounded channel, the builder's order of window creation and setup,
 * close requests that listeners may refuse, the router's not-found and refusal answers, and timer
 * scheduling on the thread-pool runtime. Most tests build an app over a MockBackend from
 * two_windows(), send calls through backend->invoke and inspect the mock's windows. Posted
 * requests run only when run_pending() is called, so tests check state both before and after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desk/app.hpp"
#include "desk/channel.hpp"
#include "desk/mock.hpp"

using namespace desk;
using namespace std::chrono_literals;

namespace {

// A hidden "main" and a visible "splashscreen" with its own URL, created in that order.
AppDefinition two_windows() {
  AppDefinition def;
  WindowConfig main;
  main.label = "main";
  main.visible = false;
  WindowConfig splash;
  splash.label = "splashscreen";
  splash.url = "/splash.html";
  def.config.windows = {main, splash};
  return def;
}

}  // namespace

// manage returns false and keeps the first value when the type is already registered.
TEST(StateRegistry, FirstRegistrationWinsAndAbsentIsNull) {
  StateRegistry state;
  EXPECT_EQ(state.try_get<int>(), nullptr);
  EXPECT_TRUE(state.manage(1));
  EXPECT_FALSE(state.manage(2));
  EXPECT_EQ(state.get<int>(), 1);
}

TEST(StateRegistryDeathTest, RequiredLookupOfUnmanagedTypeIsFatal) {
  StateRegistry state;
  // get on an unmanaged type ends the process with a message containing "not managed", while
  // try_get is the lookup that returns null instead.
  EXPECT_DEATH(state.get<double>(), "not managed");
}

TEST(Channel, SenderWaitsWhileFullAndCloseDrains) {
  auto ch = std::make_shared<Channel<int>>(1);
  std::atomic<int> sent = 0;
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i)
      if (ch->send(i)) ++sent;
    ch->close();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(sent.load(), 2);  // capacity one: the third send waits for a receive
  Receiver<int> rx(ch);
  std::vector<int> got;
  // receive keeps returning values until the channel is closed and drained; values sent before
  // close() still arrive in order.
  while (auto v = rx.receive())
    got.push_back(*v);
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  // After close, send returns false.
  EXPECT_FALSE(ch->send(9));
}

TEST(Builder, CreatesWindowsInOrderBeforeSetupOnce) {
  auto backend = std::make_shared<MockBackend>();
  int setup_calls = 0;
  std::vector<std::string> seen_at_setup;
  Builder builder;
  // setup runs after all configured windows exist, so created_labels already lists both.
  builder.args({"prog"}).setup([&](App&) {
    ++setup_calls;
    seen_at_setup = backend->created_labels();
    return Status{};
  });
  auto app = builder.build(two_windows(), backend);
  ASSERT_TRUE(app.ok()) << app.error().message;
  EXPECT_EQ(setup_calls, 1);
  EXPECT_EQ(seen_at_setup, (std::vector<std::string>{"main", "splashscreen"}));
  EXPECT_FALSE(backend->window("main")->visible);
  EXPECT_TRUE(backend->window("splashscreen")->visible);
}

TEST(Builder, SetupErrorAndBackendFailureStopTheBuild) {
  {
    auto backend = std::make_shared<MockBackend>();
    Builder builder;
    // An error from setup becomes the build's error unchanged.
    builder.args({"prog"}).setup([](App&) { return Status(make_error("tray failed")); });
    auto app = builder.build(two_windows(), backend);
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error().message, "tray failed");
  }
  {
    auto backend = std::make_shared<MockBackend>();
    backend->fail_init = "cannot open display";
    Builder builder;
    builder.args({"prog"});
    // run reports a backend init failure as an error that contains the backend's message.
    auto code = builder.run(two_windows(), backend);
    ASSERT_FALSE(code.ok());
    EXPECT_NE(code.error().message.find("cannot open display"), std::string::npos);
  }
}

TEST(Window, CloseIsPostedAndListenersMayRefuseIt) {
  auto backend = std::make_shared<MockBackend>();
  int close_requests = 0;
  Builder builder;
  builder.args({"prog"}).on_window_event([&](const Window& w, WindowEvent& ev) {
    if (ev.kind() == WindowEventKind::CloseRequested) {
      ++close_requests;
      // prevent_close keeps main alive, while the request for splashscreen goes through and
      // destroys it.
      if (w.label() == "main") ev.prevent_close();
    }
  });
  auto app = builder.build(two_windows(), backend);
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app->get_window("main")->close().ok());
  EXPECT_EQ(close_requests, 0);  // nothing happens before the loop runs the request
  backend->run_pending();
  EXPECT_EQ(close_requests, 1);
  EXPECT_FALSE(backend->window("main")->destroyed);
  ASSERT_TRUE(app->get_window("splashscreen")->close().ok());
  backend->run_pending();
  EXPECT_TRUE(backend->window("splashscreen")->destroyed);
  // An unknown label gives an empty result rather than a window.
  EXPECT_FALSE(app->get_window("nope").has_value());
}

TEST(Router, UnknownNamesAndUnhandledCommandsAreNotFound) {
  auto backend = std::make_shared<MockBackend>();
  Builder builder;
  builder.args({"prog"}).invoke_handler([](Invocation& call) {
    if (call.name != "hello") return false;
    call.responder->resolve("\"hi\"");
    return true;
  });
  auto app = builder.build(two_windows(), backend);
  ASSERT_TRUE(app.ok());
  auto hello = backend->invoke("main", "hello");
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->ok);
  EXPECT_EQ(hello->json, "\"hi\"");
  auto other = backend->invoke("main", "helloo");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->ok);
  EXPECT_EQ(other->json, "\"Command helloo not found\"");
}

// With one worker, a task spawned after a 100 ms timer still runs first (order 0) and the timer
// fires second (order 1), so a pending timer does not occupy the worker.
TEST(Runtime, TimersHoldNoWorker) {
  auto rt = make_thread_pool_runtime(1);
  std::atomic<int> order = 0;
  std::atomic<int> timer_at = -1, task_at = -1;
  rt->after(100ms, [&] { timer_at = order++; });
  rt->spawn([&] { task_at = order++; });  // must not wait behind the pending timer
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (timer_at < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(task_at.load(), 0);
  EXPECT_EQ(timer_at.load(), 1);
}

// The name ends in a byte that is not valid UTF-8; the refusal still arrives as a JSON string that
// starts with the readable part of the name.
TEST(Router, ARefusalOfANameWithBrokenUtf8StillReachesThePage) {
  auto backend = std::make_shared<MockBackend>();
  Builder builder;
  builder.args({"prog"});
  auto app = builder.build(two_windows(), backend);
  ASSERT_TRUE(app.ok());
  auto answer = backend->invoke("main", std::string("plugin:window|hide\xff"));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json.rfind("\"Command plugin:window|hide", 0), 0u) << answer->json;
  EXPECT_NE(answer->json.find("not allowed by ACL"), std::string::npos);
}
