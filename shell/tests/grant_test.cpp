// The program's command grant, checked through the router on the mock backend with the plugins
// the program adds, as the pages would call it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "desk/autostart.hpp"
#include "desk/dialog.hpp"
#include "desk/mock.hpp"
#include "desk/process.hpp"
#include "desk/secret.hpp"
#include "grant.hpp"
#include "shell_fixture.hpp"
#include "user_key_store.hpp"

namespace {

using desk::CallOrigin;
using desk::MockBackend;

// The keys the page in "main" is granted, written out in full on purpose: a key misspelt in the
// grant, or one added or dropped there, shows up here.
const std::vector<std::string>& expected_keys() {
  // Held in a function-local static so every test and the set comparison read the same vector,
  // built once on first use; order does not matter to the checks, but duplicates are caught
  // separately by the size comparison in the first test.
  static const std::vector<std::string> keys = {
      "plugin:app|bundle_type",
      "plugin:app|identifier",
      "plugin:app|name",
      "plugin:app|register_listener",
      "plugin:app|remove_listener",
      "plugin:app|supports_multiple_windows",
      "plugin:app|desk_version",
      "plugin:app|version",
      "plugin:dialog|message",
      "plugin:dialog|open",
      "plugin:dialog|save",
      "plugin:event|emit",
      "plugin:event|emit_to",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:image|from_bytes",
      "plugin:image|from_path",
      "plugin:image|new",
      "plugin:image|rgba",
      "plugin:image|size",
      "plugin:menu|append",
      "plugin:menu|create_default",
      "plugin:menu|get",
      "plugin:menu|insert",
      "plugin:menu|is_checked",
      "plugin:menu|is_enabled",
      "plugin:menu|items",
      "plugin:menu|new",
      "plugin:menu|popup",
      "plugin:menu|prepend",
      "plugin:menu|remove",
      "plugin:menu|remove_at",
      "plugin:menu|set_accelerator",
      "plugin:menu|set_as_app_menu",
      "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp",
      "plugin:menu|set_checked",
      "plugin:menu|set_enabled",
      "plugin:menu|set_icon",
      "plugin:menu|set_text",
      "plugin:menu|text",
      "plugin:path|basename",
      "plugin:path|dirname",
      "plugin:path|extname",
      "plugin:path|is_absolute",
      "plugin:path|join",
      "plugin:path|normalize",
      "plugin:path|resolve",
      "plugin:path|resolve_directory",
      "plugin:resources|close",
      "plugin:shell|open",
      "plugin:tray|get_by_id",
      "plugin:tray|new",
      "plugin:tray|remove_by_id",
      "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template",
      "plugin:tray|set_icon_with_as_template",
      "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path",
      "plugin:tray|set_title",
      "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      "plugin:webview|get_all_webviews",
      "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position",
      "plugin:webview|webview_size",
      "plugin:window|activity_name",
      "plugin:window|available_monitors",
      "plugin:window|close",
      "plugin:window|current_monitor",
      "plugin:window|cursor_position",
      "plugin:window|get_all_windows",
      "plugin:window|inner_position",
      "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize",
      "plugin:window|is_always_on_top",
      "plugin:window|is_closable",
      "plugin:window|is_decorated",
      "plugin:window|is_enabled",
      "plugin:window|is_focused",
      "plugin:window|is_fullscreen",
      "plugin:window|is_maximizable",
      "plugin:window|is_maximized",
      "plugin:window|is_minimizable",
      "plugin:window|is_minimized",
      "plugin:window|is_resizable",
      "plugin:window|is_visible",
      "plugin:window|maximize",
      "plugin:window|minimize",
      "plugin:window|monitor_from_point",
      "plugin:window|outer_position",
      "plugin:window|outer_size",
      "plugin:window|primary_monitor",
      "plugin:window|scale_factor",
      "plugin:window|scene_identifier",
      "plugin:window|set_focus",
      "plugin:window|show",
      "plugin:window|start_dragging",
      "plugin:window|theme",
      "plugin:window|title",
      "plugin:window|toggle_maximize",
      "plugin:window|unmaximize",
      // The secret plugin behind the saved profiles' passwords.
      "plugin:secret|protect",
      "plugin:secret|restore",
  };
  // Returned by reference: callers iterate it directly, and begin() and end() come from the same
  // object when the set is built.
  return keys;
}

// The whole refusal reply as the router sends it: the message as a JSON string, so a command named
// X compares against the quoted text "Command X not allowed by ACL", quotes included.
std::string refusal(const std::string& name) {
  return nlohmann::json("Command " + name + " not allowed by ACL").dump();
}

// A non-local origin with a web address; tests pass it to check that the grant's local-only rule
// refuses every key. Calls that omit the origin use the default-constructed CallOrigin, which the
// tests treat as a local page.
const CallOrigin kRemote{false, "https://evil.example/"};

// Builds a full app on the mock backend for each test, so the checks go through the real router,
// the real grant and the plugins the program adds, not through the grant object alone.
class GrantTest : public ::testing::Test {
 protected:
  // Two windows, "main" hidden at start and "splashscreen", match the labels the grant and the
  // tests name; the grant is the production one, so any change to it reaches these tests
  // unchanged.
  void SetUp() override {
    desk::AppDefinition def;
    def.config.product_name = kestro::kProductName;
    def.config.version = kestro::kVersion;
    def.config.identifier = kestro::kIdentifier;
    desk::WindowConfig main;
    main.label = "main";
    main.visible = false;
    desk::WindowConfig splash;
    splash.label = "splashscreen";
    def.config.windows = {main, splash};
    def.grant = kestro::build_command_grant();

    // Plugin order matches the program's; autostart gets "--minimized" as its launch argument, yet
    // no autostart key is granted, which the start-at-login test relies on.
    desk::Builder builder;
    builder.args({"prog"})
        .runtime(*runtime)
        .plugin(std::make_unique<desk::AutostartPlugin>(std::vector<std::string>{"--minimized"}))
        .plugin(std::make_unique<desk::ProcessPlugin>())
        .plugin(std::make_unique<desk::DialogPlugin>())
        .plugin(std::make_unique<desk::SecretPlugin>(std::make_shared<kestro::UserKeyStore>()))
        .invoke_handler([this](desk::Invocation& call) {
          // Only the program's two own commands are served here; returning false leaves any other
          // name unhandled, so the router answers "not found", as the test for "window|minimize"
          // expects.
          if (call.name != "get_api_config" && call.name != "api_request") return false;
          ++handler_calls;
          // The reply echoes the command name, so a test can tell which handler call answered it
          // and count calls through handler_calls.
          call.responder->resolve(nlohmann::json("handled " + call.name).dump());
          return true;
        });
    // The backend is shared with the app, so the fixture can keep invoking commands and inspecting
    // windows, dialogs and opened URIs on the same mock after the build.
    auto built = builder.build(std::move(def), backend);
    ASSERT_TRUE(built.ok()) << built.error().message;
    // Held in an optional so it is built only here, once backend and runtime exist; being declared
    // after them, it is also destroyed before them.
    app.emplace(built.value());
  }

  // Sends one command as a page in `window` would. A missing answer is reported and replaced by a
  // failed result carrying the JSON string "no answer", so the checks that follow fail readably
  // instead of reading an empty optional.
  MockBackend::CallResult call(const std::string& window, const std::string& name,
                               nlohmann::json args = nlohmann::json::object(), CallOrigin origin = {}) {
    auto r = backend->invoke(window, name, std::move(args), std::move(origin));
    EXPECT_TRUE(r) << name << " from " << window << " got no answer";
    return r.value_or(MockBackend::CallResult{false, "\"no answer\""});
  }

  // A refusal must both fail and carry the exact text; a command that fails for any other reason,
  // such as a plugin error, does not count as refused.
  void expect_refused(const std::string& window, const std::string& name, CallOrigin origin = {}) {
    auto r = call(window, name, nlohmann::json::object(), origin);
    EXPECT_FALSE(r.ok) << name << " from " << window;
    EXPECT_EQ(r.json, refusal(name)) << name << " from " << window << (origin.local ? "" : " (remote)");
  }

  // A private root for the test's files; later checks expect the home and config folders under it
  // (the Desktop path and the autostart folder).
  kestro::testing::TempEnv env;
  // Two worker threads run the app's asynchronous work; handler_calls is atomic so the test thread
  // reads a well-defined count whichever thread ran the handler.
  std::unique_ptr<desk::Runtime> runtime = desk::make_thread_pool_runtime(2);
  std::shared_ptr<MockBackend> backend = std::make_shared<MockBackend>();
  std::optional<desk::App> app;
  std::atomic<int> handler_calls = 0;
};

}  // namespace

// Checks the grant object itself, with no app: the key set must equal the list exactly, each key
// with one entry naming only "main", and no denials, scopes or app-wide permission alongside.
TEST(Grant, HoldsTheListedKeysEachForTheLocalMainWindowOnly) {
  const desk::CommandGrant grant = kestro::build_command_grant();
  std::set<std::string> have;
  for (const auto& [key, entries] : grant.allowed) {
    have.insert(key);
    ASSERT_EQ(entries.size(), 1u) << key;
    // Every field is compared, so a second window, a remote URL or an added scope on any key fails
    // here, with the key in the message.
    EXPECT_EQ(entries[0], (desk::GrantEntry{true, "", {"main"}, {}, std::nullopt})) << key;
  }
  const std::set<std::string> want(expected_keys().begin(), expected_keys().end());
  // A repeated key would shrink the set and hide a missing one, so the list's size must match the
  // set's.
  EXPECT_EQ(want.size(), expected_keys().size()) << "the expected list repeats a key";
  EXPECT_EQ(have, want);
  EXPECT_TRUE(grant.denied.empty());
  EXPECT_TRUE(grant.command_scopes.empty());
  EXPECT_TRUE(grant.global_scopes.empty());
  EXPECT_FALSE(grant.app_permissions);
}

// Passing the check is all this proves; commands may still fail for lack of arguments, but they
// must reach a handler.
TEST_F(GrantTest, EveryGrantedKeyPassesFromMain) {
  for (const std::string& key : expected_keys()) {
    auto r = call("main", key);
    EXPECT_NE(r.json, refusal(key)) << key;
    // Past the check, a command either works or says why not; none is left unserved.
    EXPECT_NE(r.json, nlohmann::json("Command " + key + " not found").dump()) << key;
  }
}

// Granted keys split into two kinds: those the mock platform does not serve, which fail with "not
// available on this platform", and those answered from the app's own state.
TEST_F(GrantTest, GrantedCommandsOutsideTheFrameworkSayTheyAreNotAvailable) {
  for (const char* key : {"plugin:menu|new", "plugin:tray|set_tooltip", "plugin:event|listen",
                          "plugin:image|new", "plugin:resources|close", "plugin:webview|webview_size",
                          "plugin:window|is_visible", "plugin:window|inner_size", "plugin:app|bundle_type"}) {
    auto r = call("main", key);
    EXPECT_FALSE(r.ok) << key;
    EXPECT_EQ(r.json,
              nlohmann::json(std::string("Command ") + key + " is not available on this platform").dump());
  }
  // Expected values come from the config in SetUp: name, version and identifier from def.config,
  // and the window list in the order the windows were configured; is_resizable is true with no
  // setting made.
  struct Case {
    const char* key;
    nlohmann::json value;
  } served[] = {
      {"plugin:app|name", "Kestro-Database-Backup"},
      {"plugin:app|version", "3.2.2"},
      {"plugin:app|identifier", "com.kestro.Database-Backup"},
      {"plugin:window|get_all_windows", {"main", "splashscreen"}},
      {"plugin:window|is_resizable", true},
  };
  for (const Case& c : served) {
    auto r = call("main", c.key);
    ASSERT_TRUE(r.ok) << c.key << ": " << r.json;
    EXPECT_EQ(nlohmann::json::parse(r.json), c.value) << c.key;
  }
}

// Covers commands outside the grant that still touch windows, dialogs or the shell, then
// near-misses of a granted key: changed case, a trailing space, a slash for the bar, or no command
// part.
TEST_F(GrantTest, KeysOutsideTheGrantAreRefusedWithTheExactText) {
  for (const char* key :
       {"plugin:window|hide", "plugin:dialog|confirm", "plugin:window|unminimize", "plugin:window|center",
        "plugin:window|create", "plugin:window|destroy", "plugin:window|set_title", "plugin:window|set_size",
        "plugin:window|set_position", "plugin:window|start_resize_dragging", "plugin:shell|execute",
        "plugin:shell|spawn", "plugin:shell|kill", "plugin:shell|stdin_write", "plugin:log|log",
        // Keys compare byte for byte.
        "plugin:window|Minimize", "plugin:window|minimize ", "plugin:Window|minimize",
        "plugin:window/minimize", "plugin:window", "window|minimize"}) {
    // "window|minimize" has no "plugin:" prefix: it is an application command that nobody serves.
    if (std::string(key) == "window|minimize") {
      auto r = call("main", key);
      EXPECT_EQ(r.json, nlohmann::json("Command window|minimize not found").dump());
      continue;
    }
    expect_refused("main", key);
  }
  // Side effects are checked as well as replies: a refused dialog must show no box and a refused
  // window command must record no operation on "main".
  EXPECT_TRUE(backend->messages_shown().empty()) << "a refused confirm showed a box";
  EXPECT_EQ(backend->window("main")->ops.size(), 0u) << "a refused window command ran";
}

// The splash window is in no grant entry, so every module key is refused there, but the program's
// own two commands are not filtered by the grant and reach the handler, exactly once each.
TEST_F(GrantTest, TheSplashWindowGetsNoModuleCommandButReachesTheProgramsOwn) {
  for (const std::string& key : expected_keys())
    expect_refused("splashscreen", key);
  EXPECT_TRUE(backend->window("splashscreen")->ops.empty());
  for (const char* own : {"get_api_config", "api_request"}) {
    auto r = call("splashscreen", own);
    EXPECT_TRUE(r.ok) << own;
    EXPECT_EQ(r.json, nlohmann::json(std::string("handled ") + own).dump());
  }
  EXPECT_EQ(handler_calls.load(), 2);
}

// A remote origin loses even the program's own commands and the internal channel fetch; afterwards
// no handler ran, no window operation was recorded and no URI was opened.
TEST_F(GrantTest, ARemotePageGetsNothingNotEvenTheProgramsOwnCommands) {
  for (const std::string& key : expected_keys())
    expect_refused("main", key, kRemote);
  for (const char* own : {"get_api_config", "api_request"})
    expect_refused("main", own, kRemote);
  expect_refused("main", "plugin:__desk_channel|fetch", kRemote);
  EXPECT_EQ(handler_calls.load(), 0);
  EXPECT_TRUE(backend->window("main")->ops.empty());
  EXPECT_TRUE(backend->opened_uris().empty());
}

// Window labels compare exactly, so changed case, a suffix, a leading space or an empty label each
// get every granted key refused.
TEST_F(GrantTest, LabelsThatOnlyResembleMainMatchNothing) {
  for (const char* window : {"Main", "main2", "MAIN", " main", ""})
    for (const std::string& key : expected_keys())
      expect_refused(window, key);
}

// The autostart plugin is loaded, yet none of its three commands is granted: 2 windows × 2 origins
// × 3 keys gives 12 refusals, and no autostart folder may appear under the config root.
TEST_F(GrantTest, NoPageCanTouchTheStartAtLoginRegistration) {
  for (const char* window : {"main", "splashscreen"})
    for (const CallOrigin& origin : {CallOrigin{}, kRemote})
      for (const char* key :
           {"plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled"})
        expect_refused(window, key, origin);
  EXPECT_FALSE(std::filesystem::exists(env.root() / "config" / "autostart"));
}

// Drives the commands the web interface uses, in the form it sends them, and checks their effects
// on the mock backend.
TEST_F(GrantTest, TheCommandsTheWebInterfaceCallsWork) {
  struct WindowCase {
    const char* key;
    desk::WindowOp op;
  } window_cases[] = {
      {"plugin:window|minimize", desk::WindowOp::Minimize},
      {"plugin:window|toggle_maximize", desk::WindowOp::ToggleMaximize},
      {"plugin:window|start_dragging", desk::WindowOp::StartDragging},
      {"plugin:window|internal_toggle_maximize", desk::WindowOp::ToggleMaximize},
  };
  // Operations must be recorded in call order; both toggle_maximize and internal_toggle_maximize
  // record ToggleMaximize.
  std::vector<desk::WindowOp> want_ops;
  for (const WindowCase& c : window_cases) {
    auto r = call("main", c.key);
    EXPECT_TRUE(r.ok) << c.key << ": " << r.json;
    EXPECT_EQ(r.json, "null");
    want_ops.push_back(c.op);
  }
  EXPECT_EQ(backend->window("main")->ops, want_ops);
  // Two toggles from a restored window leave it restored, so maximized must be false.
  EXPECT_FALSE(backend->window("main")->maximized) << "toggled twice";

  // The mock dialog answers by the spec: a folder path when a directory is asked for, otherwise a
  // file path, so the two dialog calls get different answers.
  backend->answer_file = [](const desk::FileDialogSpec& spec) {
    return std::optional<std::string>(spec.directory ? "/home/u/Backups" : "/home/u/logs.txt");
  };
  auto folder = call("main", "plugin:dialog|open", {{"directory", true}, {"title", "Select Backup Folder"}});
  EXPECT_EQ(folder.json, "\"/home/u/Backups\"");
  auto save = call("main", "plugin:dialog|save", {{"defaultPath", "logs.txt"}});
  EXPECT_EQ(save.json, "\"/home/u/logs.txt\"");
  auto message = call("main", "plugin:dialog|message", {{"message", "Backup finished"}});
  // A message box answers true on the mock.
  EXPECT_EQ(message.json, "true");

  auto opened = call("main", "plugin:shell|open", {{"path", "https://kestro.example/sign-in"}});
  EXPECT_TRUE(opened.ok) << opened.json;
  auto mail = call("main", "plugin:shell|open", {{"path", "mailto:support@kestro.example"}});
  EXPECT_TRUE(mail.ok) << mail.json;
  // Only the sign-in https address and the mailto address may open; a file URL, a script URL, an
  // https URL with no host and a bare program path all fail, and opened_uris must list just the
  // two accepted, in order.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "https://", "/usr/bin/xterm"}) {
    auto r = call("main", "plugin:shell|open", {{"path", refused}});
    EXPECT_FALSE(r.ok) << refused;
  }
  EXPECT_EQ(backend->opened_uris(),
            (std::vector<std::string>{"https://kestro.example/sign-in", "mailto:support@kestro.example"}));

  // The desktop folder resolves under the test root's home, which proves the environment's HOME is
  // the one used; join then appends with "/".
  auto desktop = call("main", "plugin:path|resolve_directory", {{"directory", "desktop"}});
  ASSERT_TRUE(desktop.ok) << desktop.json;
  const std::string desktop_path = nlohmann::json::parse(desktop.json).get<std::string>();
  EXPECT_EQ(desktop_path, (env.root() / "home" / "Desktop").string());
  auto joined = call("main", "plugin:path|join", {{"paths", {desktop_path, "KestroBackups"}}});
  EXPECT_EQ(nlohmann::json::parse(joined.json), desktop_path + "/KestroBackups");

  // A round trip through the secret plugin: the sealed value is passed back as returned, and
  // restore must yield the original text.
  auto sealed = call("main", "plugin:secret|protect", {{"text", "db-password"}});
  ASSERT_TRUE(sealed.ok) << sealed.json;
  auto restored = call("main", "plugin:secret|restore", {{"text", nlohmann::json::parse(sealed.json)}});
  EXPECT_EQ(restored.json, "\"db-password\"");

  // The exit dialog's close is a request; with no window rule here, it closes the window.
  auto close = call("main", "plugin:window|close");
  EXPECT_TRUE(close.ok);
  backend->run_pending();
  EXPECT_TRUE(backend->window("main")->destroyed);
}
