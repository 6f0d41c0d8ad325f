// Page calls through the script message handler, the invocation key, foreign frames and pages, and
// the page protocol's answers.
#include "gui_harness.hpp"

using namespace gui_test;

namespace {

// ---- page calls --------------------------------------------------------------------------------

TEST_F(GtkBackendTest, PageCallsReachTheHandlerAndSettleThePromise) {
  ASSERT_TRUE(wait_for_page("main"));
  struct Case {
    std::string cmd;
    json args;
    json expected;  // {ok, value|error}
  };
  const std::vector<Case> cases = {
      {"test_echo", {{"a", 1}, {"text", "ä\"\\"}},
       {{"ok", true}, {"value", {{"args", {{"a", 1}, {"text", "ä\"\\"}}}, {"window", "main"}}}}},
      {"test_fail", json::object(), {{"ok", false}, {"error", "it failed on purpose"}}},
      {"test_async", json::object(), {{"ok", true}, {"value", "from a worker"}}},
      {"test_bad_json", json::object(), {{"ok", false}, {"error", "the command answered with invalid JSON"}}},
      // An answer text that would close the reply early is not JSON either.
      {"test_bad_json", {{"text", "1,\"ok\":false"}},
       {{"ok", false}, {"error", "the command answered with invalid JSON"}}},
      {"test_bad_json", {{"text", "null"}}, {{"ok", true}, {"value", nullptr}}},
      {"no_such_command", json::object(), {{"ok", false}, {"error", "Command no_such_command not found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(invoke_from_page("main", c.cmd, c.args), c.expected);
  }
}

TEST_F(GtkBackendTest, GrantDecidesPluginCommandsByWindow) {
  ASSERT_TRUE(wait_for_page("splashscreen"));
  EXPECT_EQ(invoke_from_page("splashscreen", "plugin:window|show"),
            (json{{"ok", false}, {"error", "Command plugin:window|show not allowed by ACL"}}));
  // Application commands from our own pages skip the grant in every window.
  EXPECT_EQ(invoke_from_page("splashscreen", "test_echo")["ok"], true);

  ASSERT_TRUE(wait_for_page("main"));
  EXPECT_EQ(invoke_from_page("main", "plugin:window|show"), (json{{"ok", true}, {"value", nullptr}}));
  GtkWindow* main = window_of("main");
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main)); }));
  gtk_widget_hide(GTK_WIDGET(main));
}

TEST_F(GtkBackendTest, MessagesWithoutTheKeyAreRemote) {
  ASSERT_TRUE(wait_for_page("main"));
  // Our own page, but a message that did not come through the page script.
  json wrong_key = run_js_json("main",
                               "return await window.webkit.messageHandlers.desk.postMessage("
                               "{cmd: 'test_echo', args: {}, key: 'guessed'});");
  EXPECT_EQ(wrong_key, (json{{"ok", false}, {"error", "Command test_echo not allowed by ACL"}}));
  json no_key =
      run_js_json("main", "return await window.webkit.messageHandlers.desk.postMessage({cmd: 'test_echo'});");
  EXPECT_EQ(no_key, (json{{"ok", false}, {"error", "Command test_echo not allowed by ACL"}}));
  json malformed = run_js_json("main", "return await window.webkit.messageHandlers.desk.postMessage(42);");
  EXPECT_EQ(malformed["ok"], false);
  EXPECT_NE(malformed["error"].get<std::string>().find("invalid command message"), std::string::npos);
}

TEST_F(GtkBackendTest, ForeignFramesGetNoScriptAndAreRefused) {
  ASSERT_TRUE(wait_for_page("main"));
  // Frames of other origins inside our page: the handler may be visible there, our script and
  // its key are not.
  const std::vector<std::string> frames = {
      "frame.srcdoc = inner;",
      "frame.src = 'data:text/html,' + encodeURIComponent(inner);",
  };
  for (const std::string& load : frames) {
    SCOPED_TRACE(load);
    std::string body = R"js(
      const inner = `<script>
        const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.desk;
        const desk = typeof window.__DESK__;
        if (!h) parent.postMessage({handler: false, desk}, '*');
        else h.postMessage({cmd: 'test_echo', args: {}, key: ''})
          .then((reply) => parent.postMessage({handler: true, desk, reply}, '*'),
                (e) => parent.postMessage({handler: true, desk, threw: String(e)}, '*'));
      </script>`;
      const frame = document.createElement('iframe');
      const answer = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), {once: true}));
      )js" + load + R"js(
      document.body.appendChild(frame);
      const result = await answer;
      frame.remove();
      return result;)js";
    json result = run_js_json("main", body);
    EXPECT_EQ(result["desk"], "undefined");
    if (result["handler"] == true) {
      EXPECT_EQ(result["reply"], (json{{"ok", false}, {"error", "Command test_echo not allowed by ACL"}}));
    }
  }
}

TEST_F(GtkBackendTest, ForeignTopLevelPageIsRemote) {
  webkit_web_view_load_html(view_of("scratch"), "<html><body>foreign</body></html>", "http://foreign.example/");
  ASSERT_TRUE(wait_for_page("scratch", "http://foreign.example/"));
  EXPECT_EQ(run_js_json("scratch", "return typeof window.__DESK__;"), "undefined");
  for (std::string cmd : {"test_echo", "plugin:window|show"}) {
    SCOPED_TRACE(cmd);
    json reply = run_js_json("scratch", "return await window.webkit.messageHandlers.desk.postMessage({cmd: " +
                                            json(cmd).dump() + ", args: {}, key: ''});");
    EXPECT_EQ(reply, (json{{"ok", false}, {"error", "Command " + cmd + " not allowed by ACL"}}));
  }
}

TEST_F(GtkBackendTest, PageProtocolAnswersCarryTheirHeaders) {
  ASSERT_TRUE(wait_for_page("main"));
  json got = run_js_json("main",
                         "const r = await fetch('/index.html');"
                         "return [r.status, r.headers.get('content-type'),"
                         " r.headers.get('access-control-allow-origin'), (await r.text()).includes('desk test page')];");
  EXPECT_EQ(got, (json{200, "text/html", "app://localhost", true}));
}

}  // namespace
