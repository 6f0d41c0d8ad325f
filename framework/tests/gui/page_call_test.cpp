// Page calls through the call scheme, the invocation key, foreign frames and pages, and the page
// protocol's answers.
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
      {"test_echo",
       {{"a", 1}, {"text", "ä\"\\"}},
       {{"ok", true}, {"value", {{"args", {{"a", 1}, {"text", "ä\"\\"}}}, {"window", "main"}}}}},
      {"test_fail", json::object(), {{"ok", false}, {"error", "it failed on purpose"}}},
      {"test_async", json::object(), {{"ok", true}, {"value", "from a worker"}}},
      {"test_bad_json", json::object(), {{"ok", false}, {"error", "the command answered with invalid JSON"}}},
      // An answer text that would close the reply early is not JSON either.
      {"test_bad_json",
       {{"text", "1,\"ok\":false"}},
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
  // Our own page, but requests that did not come through the page script.
  const json refused = {{"ok", false}, {"error", "Command test_echo not allowed by ACL"}};
  EXPECT_EQ(run_js_json("main", raw_call_js("{cmd: 'test_echo', args: {}, key: 'guessed'}")), refused);
  EXPECT_EQ(run_js_json("main", raw_call_js("{cmd: 'test_echo'}")), refused);
  for (std::string malformed : {"42", "'not json'", "{cmd: 7}", "{cmd: 'test_echo', args: [1]}"}) {
    SCOPED_TRACE(malformed);
    json reply = run_js_json("main", raw_call_js(malformed));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply.value("error", "").find("invalid command message"), std::string::npos) << reply.dump();
  }
  // A call is a POST: a plain load of the address runs nothing.
  int before = harness().recorder.echoes;
  json get = run_js_json("main", "const r = await fetch('desk-call://localhost/'); return await r.json();");
  EXPECT_EQ(get["ok"], false);
  EXPECT_EQ(harness().recorder.echoes, before);
}

TEST_F(GtkBackendTest, ForeignFramesGetNoScriptAndAreRefused) {
  ASSERT_TRUE(wait_for_page("main"));
  // Frames inside our page: our script and its key are not there, but the call scheme can be
  // reached. A frame of our origin may read the refusal; one of another origin may not even that.
  const std::vector<std::string> frames = {
      "frame.srcdoc = inner;",
      "frame.src = 'data:text/html,' + encodeURIComponent(inner);",
  };
  for (const std::string& load : frames) {
    SCOPED_TRACE(load);
    int before = harness().recorder.echoes;
    std::string body = R"js(
      const inner = `<script>
        const desk = typeof window.__DESK__;
        fetch('desk-call://localhost/', {method: 'POST', body: JSON.stringify({cmd: 'test_echo', args: {}, key: ''})})
          .then((r) => r.json())
          .then((reply) => parent.postMessage({desk, reply}, '*'),
                (e) => parent.postMessage({desk, unreadable: String(e)}, '*'));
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
    if (result.contains("reply")) {
      EXPECT_EQ(result["reply"], (json{{"ok", false}, {"error", "Command test_echo not allowed by ACL"}}));
    } else {
      EXPECT_TRUE(result.contains("unreadable")) << result.dump();
    }
    EXPECT_EQ(harness().recorder.echoes, before) << "a foreign frame's call ran";
  }
}

TEST_F(GtkBackendTest, ForeignTopLevelPageIsRemote) {
  webkit_web_view_load_html(view_of("scratch"), "<html><body>foreign</body></html>",
                            "http://foreign.example/");
  ASSERT_TRUE(wait_for_page("scratch", "http://foreign.example/"));
  EXPECT_EQ(run_js_json("scratch", "return typeof window.__DESK__;"), "undefined");
  GtkWindow* scratch = window_of("scratch");
  const bool shown_before = gtk_widget_get_visible(GTK_WIDGET(scratch));
  int before = harness().recorder.echoes;
  for (std::string cmd : {"test_echo", "plugin:window|show"}) {
    SCOPED_TRACE(cmd);
    // The answer is not for this origin to read, and the command does not run.
    json reply = run_js_json("scratch", raw_call_js("{cmd: " + json(cmd).dump() + ", args: {}, key: ''}"));
    EXPECT_TRUE(reply.contains("unreadable")) << reply.dump();
  }
  spin_until([] { return false; }, 200ms);
  EXPECT_EQ(harness().recorder.echoes, before);
  EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(scratch)), shown_before);
}

TEST_F(GtkBackendTest, PageProtocolAnswersCarryTheirHeaders) {
  ASSERT_TRUE(wait_for_page("main"));
  json got = run_js_json(
      "main",
      "const r = await fetch('/index.html');"
      "return [r.status, r.headers.get('content-type'),"
      " r.headers.get('access-control-allow-origin'), (await r.text()).includes('desk test page')];");
  EXPECT_EQ(got, (json{200, "text/html", "app://localhost", true}));
}

}  // namespace
