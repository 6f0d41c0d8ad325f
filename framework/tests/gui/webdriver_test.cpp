// WebDriver automation: WebKitWebDriver starts a second copy of this program and takes over its
// main window's page.
#include "gui_harness.hpp"

using namespace gui_test;

namespace {

// ---- WebDriver -----------------------------------------------------------------------------------

// One WebDriver request; the reply's JSON, or a null value when there was none.
json webdriver(SoupSession* session, const char* method, const std::string& url, const json& body = nullptr) {
  // soup_message_new gives null for a URL it cannot parse, which is reported like a missing reply.
  SoupMessage* message = soup_message_new(method, url.c_str());
  if (!message) return nullptr;
  // Only requests given a body send one; GET and DELETE use the null default.
  if (!body.is_null()) {
    std::string text = body.dump();
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    g_bytes_unref(bytes);
  }
  // A blocking send. It returns null when the transport fails, for example while the driver is not
  // yet listening, and SetUp's polling loop relies on that.
  GBytes* reply = soup_session_send_and_read(session, message, nullptr, nullptr);
  g_object_unref(message);
  if (!reply) return nullptr;
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(reply, &size));
  // Parsing runs without exceptions, so text that is not JSON yields a discarded value, which is
  // mapped to null below.
  json parsed = json::parse(std::string(data ? data : "", size), nullptr, false);
  g_bytes_unref(reply);
  return parsed.is_discarded() ? json() : parsed;
}

// Binding to port 0 makes the kernel choose a free loopback port, which getsockname then reads
// back. If socket, bind or getsockname fails, the result is 0, which SetUp rejects.
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

class WebDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_loopback_port();
    ASSERT_GT(port_, 0);
    std::string port_arg = "--port=" + std::to_string(port_);
    gchar* argv[] = {const_cast<gchar*>("WebKitWebDriver"), port_arg.data(), nullptr};
    GError* error = nullptr;
    // The child is not reaped automatically, so its pid stays valid for kill and waitpid in
    // TearDown.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                              &driver_, &error))
        << (error ? error->message : "");
    session_ = soup_session_new();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    // The driver is polled every 50 ms for up to 20 s, until /status returns any JSON.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (webdriver(session_, "GET", base_ + "/status").is_null()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "WebKitWebDriver did not start";
      std::this_thread::sleep_for(50ms);
    }
  }
  void TearDown() override {
    // The session is ended only when the test left one open; the test clears id_ after deleting it
    // itself.
    if (!id_.empty()) (void)webdriver(session_, "DELETE", base_ + "/session/" + id_);
    if (session_) g_object_unref(session_);
    // driver_ stays 0 if the spawn failed, so there is nothing to kill.
    if (driver_ > 0) {
      kill(driver_, SIGTERM);
      waitpid(driver_, nullptr, 0);
    }
  }

  int port_ = 0;
  GPid driver_ = 0;
  SoupSession* session_ = nullptr;
  std::string base_, id_;
};

TEST_F(WebDriverTest, DriverTakesOverTheMainWindowsPage) {
  // The driver launches this same binary, given kDrivenFlag, as its browser.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  json created = webdriver(
      session_, "POST", base_ + "/session",
      {{"capabilities",
        {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", self}, {"args", {kDrivenFlag}}}}}}}}});
  ASSERT_TRUE(created.contains("value") && created["value"].contains("sessionId")) << created.dump();
  id_ = created["value"]["sessionId"];
  EXPECT_EQ(created["value"]["capabilities"]["browserName"], "Desk GUI Test");
  std::string at = base_ + "/session/" + id_;

  // The session's first browsing context is the main window with our page, scripts and calls.
  EXPECT_EQ(webdriver(session_, "GET", at + "/url")["value"], "app://localhost/index.html");
  // In an async script, the last argument is the completion callback. A rejection is turned into a
  // string so the reply shows what went wrong.
  json echoed =
      webdriver(session_, "POST", at + "/execute/async",
                {{"script",
                  "const done = arguments[arguments.length - 1];"
                  "window.__DESK__.invoke('test_echo', {x: 1}).then(done, (e) => done('rejected: ' + e));"},
                 {"args", json::array()}});
  EXPECT_EQ(echoed["value"], (json{{"args", {{"x", 1}}}, {"window", "main"}})) << echoed.dump();

  // Further browsing contexts get windows of their own, which the driver may close.
  // (Every window of the program is a browsing context the driver can switch to.)
  auto sorted = [](json list) {
    // A reply without an array, such as an error, sorts as an empty list.
    std::vector<std::string> out =
        list.is_array() ? list.get<std::vector<std::string>>() : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  };
  std::string first = webdriver(session_, "GET", at + "/window")["value"];
  auto before = sorted(webdriver(session_, "GET", at + "/window/handles")["value"]);
  EXPECT_EQ(before.size(), 3u);  // main, splashscreen, scratch
  json opened = webdriver(session_, "POST", at + "/window/new", {{"type", "window"}});
  ASSERT_TRUE(opened["value"].contains("handle")) << opened.dump();
  EXPECT_EQ(webdriver(session_, "GET", at + "/window/handles")["value"].size(), before.size() + 1);
  (void)webdriver(session_, "POST", at + "/window", {{"handle", opened["value"]["handle"]}});
  json left = webdriver(session_, "DELETE", at + "/window");
  EXPECT_EQ(sorted(left["value"]), before) << left.dump();
  (void)webdriver(session_, "POST", at + "/window", {{"handle", first}});
  EXPECT_EQ(webdriver(session_, "GET", at + "/url")["value"], "app://localhost/index.html");

  json deleted = webdriver(session_, "DELETE", at);
  EXPECT_TRUE(deleted.contains("value")) << deleted.dump();
  // Cleared so that TearDown does not delete the session a second time.
  id_.clear();
}

}  // namespace
