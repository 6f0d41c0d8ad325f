// The grant check on its own (synthetic grants), and the router's use of it.
#include <gtest/gtest.h>

#include <atomic>

#include "desk/acl.hpp"
#include "desk/app.hpp"
#include "desk/mock.hpp"

using namespace desk;

namespace {

// Builds a grant entry for locally served pages that admits calls by window label patterns and,
// when given, by webview label patterns; remote_pattern keeps its default.
GrantEntry local_for(std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
  GrantEntry e;
  e.local = true;
  e.windows = std::move(windows);
  e.webviews = std::move(webviews);
  return e;
}

// Builds an entry for remote pages: the URL pattern decides which origins it covers and the window
// patterns decide which windows; no webview patterns are set.
GrantEntry remote_for(std::string pattern, std::vector<std::string> windows) {
  GrantEntry e;
  e.local = false;
  e.remote_pattern = std::move(pattern);
  e.windows = std::move(windows);
  return e;
}

// kLocal stands for a call from the app's own local page; remote() builds an origin that is not
// local, with the given URL, for the cases where a foreign page must be refused.
const CallOrigin kLocal{true, "app://localhost/index.html"};
CallOrigin remote(std::string url) { return CallOrigin{false, std::move(url)}; }

}  // namespace

// Both refusal and not-found texts quote the command unchanged, including the "plugin:" prefix and
// the "|" separator, so the page sees the very name it sent.
TEST(Acl, TextsNameTheCommandExactlyAsSent) {
  EXPECT_EQ(refusal_text("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
  EXPECT_EQ(refusal_text("get_api_config"), "Command get_api_config not allowed by ACL");
  EXPECT_EQ(not_found_text("foo"), "Command foo not found");
}

// needs_check decides whether a call goes through the grant check at all. Per the cases, local
// plugin commands are checked except the channel fetch, local app commands skip the check unless
// the grant sets app_permissions, and a remote origin is checked in every listed case.
TEST(Acl, WhichCallsGoThroughTheCheck) {
  CommandGrant plain;
  CommandGrant declaring;
  declaring.app_permissions = true;
  struct Case {
    const char* command;
    CallOrigin origin;
    const CommandGrant* grant;
    bool checked;
  } cases[] = {
      {"plugin:window|minimize", kLocal, &plain, true},
      {"plugin:anything|at_all", kLocal, &plain, true},
      {"plugin:__desk_channel|fetch", kLocal, &plain, false},
      // A foreign page gets nothing at all, the channel fetch included.
      {"plugin:__desk_channel|fetch", remote("https://evil.example/"), &plain, true},
      {"get_api_config", kLocal, &plain, false},
      {"api_request", kLocal, &plain, false},
      {"get_api_config", remote("https://evil.example/"), &plain, true},
      {"get_api_config", kLocal, &declaring, true},
      // Only the exact prefix marks a plugin command.
      {"Plugin:window|minimize", kLocal, &plain, false},
  };
  // Streams the command and origin URL on failure, so the failing row is visible.
  for (const Case& c : cases)
    EXPECT_EQ(needs_check(*c.grant, c.command, c.origin), c.checked) << c.command << " from " << c.origin.url;
}

// Plain text matches exactly and case-sensitively; *, ? and [set] act as wildcards. A ? must
// consume exactly one character, so "main?" rejects "main".
TEST(Acl, LabelPatterns) {
  struct Case {
    const char* pattern;
    std::string label;
    bool matches;
  } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"main*", "main2", true},
      {"main?", "main2", true},
      {"main?", "main", false},
      {"[ms]plash", "splash", true},
      {"*", "anything", true},
      // fnmatch() would stop at the NUL and let this pass for "main".
      {"main", std::string("main\0x", 6), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " vs " << c.label;
}

// The cases run against the grant built above: a denied entry overrides an allowed one for the
// same command, command names match exactly (LOCAL_MAIN fails), a local entry refuses remote
// origins and a remote one refuses local calls, and an empty remote pattern matches no origin, not
// even an empty URL.
TEST(Acl, CheckFollowsDeniedThenAllowedThenContextThenLabels) {
  CommandGrant grant;
  grant.allowed["plugin:a|local_main"] = {local_for({"main"})};
  grant.allowed["plugin:a|denied_too"] = {local_for({"main"})};
  grant.denied["plugin:a|denied_too"] = {local_for({"main"})};
  // For by_webview, "main"/"view-1" passes through the webview pattern, "other"/"x" passes through
  // the window pattern, and "main"/"x" passes through neither.
  grant.allowed["plugin:a|by_webview"] = {local_for({"other"}, {"view-*"})};
  grant.allowed["plugin:a|remote_only"] = {remote_for("https://*.example.com/*", {"main"})};
  grant.allowed["plugin:a|empty_pattern"] = {remote_for("", {"main"})};

  struct Case {
    const char* command;
    const char* window;
    const char* webview;
    CallOrigin origin;
    bool allowed;
  } cases[] = {
      {"plugin:a|local_main", "main", "main", kLocal, true},
      {"plugin:a|local_main", "splashscreen", "splashscreen", kLocal, false},
      {"plugin:a|local_main", "main", "main", remote("https://evil.example/"), false},
      {"plugin:a|missing", "main", "main", kLocal, false},
      {"plugin:a|LOCAL_MAIN", "main", "main", kLocal, false},
      {"plugin:a|denied_too", "main", "main", kLocal, false},
      // A webview pattern admits the call though the window pattern does not.
      {"plugin:a|by_webview", "main", "view-1", kLocal, true},
      {"plugin:a|by_webview", "other", "x", kLocal, true},
      {"plugin:a|by_webview", "main", "x", kLocal, false},
      {"plugin:a|remote_only", "main", "main", remote("https://app.example.com/page"), true},
      {"plugin:a|remote_only", "main", "main", remote("https://example.org/page"), false},
      {"plugin:a|remote_only", "main", "main", kLocal, false},
      {"plugin:a|empty_pattern", "main", "main", remote(""), false},
  };
  for (const Case& c : cases) {
    // check_command returns a value only when the call is allowed; the next test compares what
    // that value holds.
    auto entries = check_command(grant, c.command, c.window, c.webview, c.origin);
    EXPECT_EQ(entries.has_value(), c.allowed) << c.command << " from " << c.window << "/" << c.webview;
  }
}

// From main, for_main matches the window, for_all matches "*", and for_remote drops out because
// the origin is local, so two entries come back in declaration order; from splashscreen only
// for_all remains.
TEST(Acl, OnlyTheEntriesThatAllowTheCallTravelWithIt) {
  CommandGrant grant;
  GrantEntry for_main = local_for({"main"});
  // Distinct scope values make the entries compare unequal, so the vector comparisons below can
  // tell which ones came back.
  for_main.scope = 1;
  GrantEntry for_all = local_for({"*"});
  for_all.scope = 2;
  GrantEntry for_remote = remote_for("*", {"main"});
  grant.allowed["plugin:a|b"] = {for_main, for_all, for_remote};

  auto from_main = check_command(grant, "plugin:a|b", "main", "main", kLocal);
  ASSERT_TRUE(from_main);
  EXPECT_EQ(*from_main, (std::vector<GrantEntry>{for_main, for_all}));

  auto from_splash = check_command(grant, "plugin:a|b", "splashscreen", "splashscreen", kLocal);
  ASSERT_TRUE(from_splash);
  EXPECT_EQ(*from_splash, (std::vector<GrantEntry>{for_all}));
}

namespace {

// Counts the calls that reach it, and records the grant entries they came with.
class ProbePlugin final : public Plugin {
 public:
  // The plugin keeps references to the test's counter and vector, so both must outlive the app
  // built around it.
  explicit ProbePlugin(std::atomic<int>& calls, std::vector<GrantEntry>& grants)
      : calls_(calls), grants_(grants) {}
  std::string name() const override { return "probe"; }
  bool handle(const std::string& command, Invocation& call) override {
    // Only "run" is served; returning false for anything else lets the router answer not found.
    if (command != "run") return false;
    ++calls_;
    // Copies the grant entries the router attached to the call, so they can be compared after all
    // cases have run.
    grants_ = call.grants;
    call.responder->resolve("\"ran\"");
    return true;
  }

 private:
  std::atomic<int>& calls_;
  std::vector<GrantEntry>& grants_;
};

}  // namespace

// One entry with scope 7 allows three commands for window main; the invoke handler serves only
// "own", which is not granted here.
TEST(AclRouter, RefusedCallsRunNothingAndGrantedOnesCarryTheirEntries) {
  std::atomic<int> plugin_calls = 0, handler_calls = 0;
  std::vector<GrantEntry> seen;
  AppDefinition def;
  WindowConfig main;
  main.label = "main";
  WindowConfig splash;
  splash.label = "splashscreen";
  def.config.windows = {main, splash};
  GrantEntry entry = local_for({"main"});
  entry.scope = 7;
  def.grant.allowed["plugin:probe|run"] = {entry};
  // "unknown" and "nobody|serves" are granted but no plugin serves them, so the check passes first
  // and the lookup then answers not found.
  def.grant.allowed["plugin:probe|unknown"] = {entry};
  def.grant.allowed["plugin:nobody|serves"] = {entry};

  auto backend = std::make_shared<MockBackend>();
  Builder builder;
  builder.args({"prog"})
      .plugin(std::make_unique<ProbePlugin>(plugin_calls, seen))
      .invoke_handler([&](Invocation& call) {
        // Returning false for other names leaves the answer to the router.
        if (call.name != "own") return false;
        ++handler_calls;
        call.responder->resolve("\"own\"");
        return true;
      });
  auto app = builder.build(std::move(def), backend);
  ASSERT_TRUE(app.ok()) << app.error().message;

  struct Case {
    const char* window;
    const char* command;
    CallOrigin origin;
    bool ok;
    std::string json;
  } cases[] = {
      {"main", "plugin:probe|run", kLocal, true, "\"ran\""},
      {"splashscreen", "plugin:probe|run", kLocal, false, "\"Command plugin:probe|run not allowed by ACL\""},
      {"main", "plugin:probe|run", remote("https://evil.example/"), false,
       "\"Command plugin:probe|run not allowed by ACL\""},
      {"main", "plugin:probe|other", kLocal, false, "\"Command plugin:probe|other not allowed by ACL\""},
      // Granted, but nobody serves it: the check passes and the router says so.
      {"main", "plugin:probe|unknown", kLocal, false, "\"Command plugin:probe|unknown not found\""},
      {"main", "plugin:nobody|serves", kLocal, false, "\"Command plugin:nobody|serves not found\""},
      {"splashscreen", "own", kLocal, true, "\"own\""},
      {"main", "own", remote("https://evil.example/"), false, "\"Command own not allowed by ACL\""},
      {"main", "plugin:__desk_channel|fetch", remote("https://evil.example/"), false,
       "\"Command plugin:__desk_channel|fetch not allowed by ACL\""},
  };
  // Every case must produce an answer; json holds the resolved value or the quoted error text.
  for (const Case& c : cases) {
    auto r = backend->invoke(c.window, c.command, nlohmann::json::object(), c.origin);
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->ok, c.ok) << c.command << " from " << c.window;
    EXPECT_EQ(r->json, c.json) << c.command << " from " << c.window;
  }
  // Only the local "run" from main reached the plugin and only the local "own" reached the
  // handler, so refused calls ran nothing, and the plugin saw exactly the one granted entry.
  EXPECT_EQ(plugin_calls.load(), 1);
  EXPECT_EQ(handler_calls.load(), 1);
  EXPECT_EQ(seen, (std::vector<GrantEntry>{entry}));
}
