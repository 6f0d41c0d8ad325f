// Real-window tests of the GTK backend: one application with windows like the shell's, built on
// the real backend under Xvfb, checked with GTK and X calls, driven through its pages' scripts
// and over the session bus. Run under scripts/with-display.sh.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/app.hpp"
#include "desk/page_protocol.hpp"
#include "desk/tray.hpp"
#include "gtk/gtk_backend.hpp"

// Xlib last: it defines macros (Status among them) that would clash with the framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- a tiny program for the backend ----------------------------------------------------------

class TestAssets final : public desk::AssetProvider {
 public:
  // Serves two pages keyed by absolute path. The "marker" paragraph of /index.html is what the
  // tests look for to know their own page loaded.
  TestAssets() {
    files_["/index.html"] =
        "<!doctype html><html><head><title>test main</title></head>"
        "<body><p id=\"marker\">desk test page</p></body></html>";
    files_["/splash.html"] = "<!doctype html><html><head><title>test splash</title></head><body></body></html>";
  }
  // Returns a copy of the stored body; unknown keys give nullopt.
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const override {
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  // The spans point into the strings held in files_. They stay valid only while this object lives
  // and the map is left unchanged.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    for (const auto& [key, body] : files_)
      out.emplace_back(key, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return out;
  }
  // Every page gets an empty list of CSP hashes.
  std::vector<desk::CspHash> page_csp_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> files_;
};

// Stands in for the framework's core.js while that is not in the build; the contract is the
// one of framework/js/README.md.
constexpr std::string_view kStandInCoreScript = R"js(
(function () {
  const key = "__DESK_INVOKE_KEY__";
  const handler = window.webkit.messageHandlers.desk;
  const invoke = (cmd, args) =>
    handler.postMessage({ cmd, args: args === undefined ? {} : args, key })
      .then((reply) => (reply.ok ? reply.value : Promise.reject(reply.error)));
  Object.defineProperty(window, "__DESK__", { value: Object.freeze({ invoke }) });
})();
)js";

// Window events are appended by the on_window_event callback and read by the tests; every access
// takes the mutex. refuse_close decides whether a CloseRequested event is prevented.
struct Recorder {
  std::mutex mutex;
  bool refuse_close = true;
  std::vector<std::pair<std::string, desk::WindowEventKind>> events;

  // Counts the events that match both label and kind, for example how many CloseRequested events
  // "scratch" has had so far.
  int count(const std::string& label, desk::WindowEventKind kind) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& [l, k] : events) n += (l == label && k == kind);
    return n;
  }
};

// Builds the three windows of the test application. main is hidden, frameless, transparent and
// 1000x700. splashscreen is visible, fixed in size, always on top and 430x300. scratch is a plain
// 500x400 window with no URL.
desk::AppDefinition make_definition() {
  desk::AppDefinition def;
  def.config.product_name = "Desk GUI Test";
  def.config.identifier = "org.desk.guitest";

  desk::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Test Main";
  main.width = 1000;
  main.height = 700;
  main.center = true;
  // Starts hidden; HiddenMainWindowKeepsItsDefinition checks that its page loads all the same.
  main.visible = false;
  main.decorations = false;
  main.transparent = true;

  desk::WindowConfig splash;
  splash.label = "splashscreen";
  splash.url = "/splash.html";
  splash.title = "Test Splash";
  splash.width = 430;
  splash.height = 300;
  splash.center = true;
  splash.resizable = false;
  splash.decorations = false;
  splash.transparent = true;
  splash.alwaysOnTop = true;

  // A plain window for the foreign page and the close tests.
  desk::WindowConfig scratch;
  scratch.label = "scratch";
  scratch.title = "Test Scratch";
  scratch.width = 500;
  scratch.height = 400;

  def.config.windows = {main, splash, scratch};
  // Apart from its window list, the entry keeps its defaults. Only main and scratch may call
  // plugin:window|show, so splashscreen is refused, as GrantDecidesPluginCommandsByWindow checks.
  desk::GrantEntry entry;
  entry.windows = {"main", "scratch"};
  def.grant.allowed["plugin:window|show"] = {entry};
  def.assets = std::make_unique<TestAssets>();
  def.page_scripts = desk::framework_page_scripts();
  // When the framework supplies no page scripts, the inline script is used instead, so
  // window.__DESK__.invoke exists in either case.
  if (def.page_scripts.empty()) def.page_scripts = {kStandInCoreScript};
  return def;
}

// One state for the whole process: the App, its backend and the recorder. It is shared by every
// GtkBackendTest case, the storage probe and the driven program.
struct Harness {
  std::optional<desk::App> app;
  std::shared_ptr<desk::Backend> backend;
  Recorder recorder;
};

// A function-local static, created on first use.
Harness& harness() {
  static Harness h;
  return h;
}

// The suite, the storage probe and the driven program all build from this, so all three get the
// same test commands and the same close handling.
desk::Builder make_builder() {
  desk::Builder builder;
  builder.args({"desk_gui_tests"});
  // Returning true means the call was answered here. Returning false passes it on, which is how
  // unknown names end in "not found".
  builder.invoke_handler([](desk::Invocation& call) {
    if (call.name == "test_echo") {
      // Answers with the call's arguments and the label of the calling window.
      call.responder->resolve(json{{"args", call.args}, {"window", call.window_label}}.dump());
      return true;
    }
    if (call.name == "test_fail") {
      call.responder->reject_text("it failed on purpose");
      return true;
    }
    if (call.name == "test_async") {
      // The body runs through respond_async on the app's runtime, and its result is sent as the
      // answer: the JSON text of the string "from a worker".
      desk::respond_async(call.app().runtime(), call, [](desk::Invocation&) -> desk::Expected<std::string> {
        std::this_thread::sleep_for(30ms);
        return std::string("\"from a worker\"");
      });
      return true;
    }
    if (call.name == "test_bad_json") {
      // Answers with raw text taken from args.text, "{not json" by default. This lets tests see
      // how the framework treats reply text that is not valid JSON.
      call.responder->resolve(call.args.value("text", "{not json"));
      return true;
    }
    return false;
  });
  builder.on_window_event([](const desk::Window& window, desk::WindowEvent& event) {
    Recorder& r = harness().recorder;
    std::lock_guard lock(r.mutex);
    r.events.emplace_back(window.label(), event.kind());
    // While refuse_close is set, every close request is prevented; the close test switches it off
    // and on again.
    if (event.kind() == desk::WindowEventKind::CloseRequested && r.refuse_close) event.prevent_close();
  });
  return builder;
}

// ---- driving the main loop and the pages -----------------------------------------------------

template <class Pred>
bool spin_until(Pred pred, std::chrono::milliseconds timeout = 15s) {
  // Iterates the default main context until pred holds, and returns false once the deadline has
  // passed. When no event was dispatched it sleeps 2 ms instead of spinning.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

// Keeps the main loop running for the given time. The extra second on the timeout makes sure the
// deadline of spin_until falls after the predicate becomes true.
void spin_for(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  spin_until([&] { return std::chrono::steady_clock::now() > end; }, duration + 1s);
}

// When ok is false, text holds the script's error or "timed out".
struct JsResult {
  bool ok = false;
  std::string text;  // the JSON of the value, or the error's message
};

WebKitWebView* view_of(const std::string& label) {
  // The backend's native view for the label; it is null when the label has no window.
  return WEBKIT_WEB_VIEW(desk::gtk::find_native_view(*harness().backend, label));
}

GtkWindow* window_of(const std::string& label) { return desk::gtk::find_native_window(*harness().backend, label); }

// Runs `body` as an async function in the page of `label` and waits for its value.
JsResult run_js(const std::string& label, const std::string& body, std::chrono::milliseconds timeout = 15s) {
  struct State {
    bool done = false;
    JsResult result;
  };
  auto* state = new State;  // left behind on a timeout, when the callback may still come
  // The body runs as the body of an async function, so await and return work in it. A length of -1
  // means the string ends at its terminating null, and no arguments, world or cancellable are
  // given.
  webkit_web_view_call_async_javascript_function(
      view_of(label), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          s->result = {false, error ? error->message : "no value"};
          if (error) g_error_free(error);
        } else {
          // Serialises the value without indentation. A value with no JSON form, such as
          // undefined, yields null and is reported as "undefined".
          gchar* text = jsc_value_to_json(value, 0);
          s->result = {true, text ? text : "undefined"};
          g_free(text);
          g_object_unref(value);
        }
        s->done = true;
      },
      state);
  if (!spin_until([&] { return state->done; }, timeout)) return {false, "timed out"};
  // Copies the result out before freeing the state, which the callback no longer touches once done
  // is set.
  JsResult r = state->result;
  delete state;
  return r;
}

json run_js_json(const std::string& label, const std::string& body) {
  JsResult r = run_js(label, body);
  EXPECT_TRUE(r.ok) << r.text;
  // Parsing is done without exceptions, so text that fails to parse gives a discarded value. A
  // script that failed gives null and records a test failure.
  return r.ok ? json::parse(r.text, nullptr, false) : json();
}

bool wait_for_page(const std::string& label, std::string_view url_prefix = "app://localhost/") {
  // Polls with a 2 s script timeout until the document is "complete" at a URL that starts with
  // url_prefix. A page still loading, or sitting at another URL, keeps it waiting up to the 15 s
  // default.
  return spin_until([&] {
    JsResult r = run_js(label, "return [document.readyState, location.href];", 2s);
    if (!r.ok) return false;
    json j = json::parse(r.text, nullptr, false);
    return j.is_array() && j[0] == "complete" && j[1].get<std::string>().starts_with(url_prefix);
  });
}

// Calls a command through the page's own API and reports the outcome as {ok, value|error}.
json invoke_from_page(const std::string& label, const std::string& cmd, const json& args = json::object()) {
  // The command name is embedded through its JSON form so that quotes in it are escaped. Whatever
  // the promise rejects with, of any type, is returned as error.
  std::string body = "try { return {ok: true, value: await window.__DESK__.invoke(" + json(cmd).dump() + ", " +
                     args.dump() + ")}; } catch (e) { return {ok: false, error: e}; }";
  return run_js_json(label, body);
}

// ---- X11 views of a window ---------------------------------------------------------------------

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

::Window xid_of(GtkWindow* w) { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))); }

// Returns the names of up to 64 atoms in the window's _NET_WM_STATE, or an empty list when the
// property cannot be read.
std::vector<std::string> net_wm_state(::Window xid) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> names;
  // Xlib returns 32-bit property items as longs on the client side, which is why the buffer can be
  // read as an array of Atom.
  if (XGetWindowProperty(xdisplay(), xid, XInternAtom(xdisplay(), "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                         &type, &format, &count, &after, &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(xdisplay(), atoms[i]);
      names.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return names;
}

// The decorations field of the Motif hints, or nothing when the hints do not set it.
std::optional<long> motif_decorations(::Window xid) {
  // Reads the first five fields of the hints property.
  Atom hints = XInternAtom(xdisplay(), "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> result;
  if (XGetWindowProperty(xdisplay(), xid, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    auto* fields = reinterpret_cast<long*>(data);
    // Field 0 holds the flags. Its bit with value 2 marks the decorations field as set, and field
    // 2 is that decorations field. A frameless window, for example, yields 0.
    if (count >= 3 && (fields[0] & 2)) result = fields[2];
    XFree(data);
  }
  return result;
}

struct XGeometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  bool viewable = false;
};

// Size and map state come from the window's attributes. The origin is translated to root
// coordinates, so x and y are positions on the screen.
XGeometry x_geometry(::Window xid) {
  XGeometry g;
  XWindowAttributes attrs;
  XGetWindowAttributes(xdisplay(), xid, &attrs);
  g.width = attrs.width;
  g.height = attrs.height;
  g.viewable = attrs.map_state == IsViewable;
  ::Window child;
  XTranslateCoordinates(xdisplay(), xid, DefaultRootWindow(xdisplay()), 0, 0, &g.x, &g.y, &child);
  return g;
}

// Flushes pending requests and waits for the X server, then runs the loop for 100 ms so GTK
// handles the events that result, before X state is read.
void sync_x() {
  gdk_display_sync(gdk_display_get_default());
  spin_for(100ms);
}

// ---- the fixture -------------------------------------------------------------------------------

class GtkBackendTest : public ::testing::Test {
 protected:
  // Builds the shared App once per process. TrayTest inherits this setup, so when its suite
  // starts, h.app is already set and the App is reused.
  static void SetUpTestSuite() {
    Harness& h = harness();
    if (h.app) return;
    h.backend = desk::make_default_backend();
    desk::Builder builder = make_builder();
    auto built = builder.build(make_definition(), h.backend);
    ASSERT_TRUE(built.ok()) << built.error().message;
    h.app = built.value();
  }

  desk::App& app() { return *harness().app; }
};

// ---- windows -----------------------------------------------------------------------------------

TEST_F(GtkBackendTest, HiddenMainWindowKeepsItsDefinition) {
  GtkWindow* main = window_of("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main)));
  int w = 0, h = 0;
  // Checks the default size rather than an allocation, because the window has not been shown at
  // this point.
  gtk_window_get_default_size(main, &w, &h);
  EXPECT_EQ(w, 1000);
  EXPECT_EQ(h, 700);
  EXPECT_FALSE(gtk_window_get_decorated(main));
  // The definition leaves resizable unset, so the window keeps the default and can be resized.
  EXPECT_TRUE(gtk_window_get_resizable(main));
  EXPECT_STREQ(gtk_window_get_title(main), "Test Main");

  // Transparent: a visual with alpha where the screen has one, and a clear page background.
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(main)));
  // Screens without an alpha visual skip only the visual check.
  if (rgba) {
    EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(main)), rgba);
  }
  EXPECT_TRUE(gtk_widget_get_app_paintable(GTK_WIDGET(main)));
  GdkRGBA background;
  webkit_web_view_get_background_color(view_of("main"), &background);
  // A background alpha of 0 means the page's background shows the window through.
  EXPECT_EQ(background.alpha, 0.0);

  // The page loads although the window was never shown.
  ASSERT_TRUE(wait_for_page("main"));
  EXPECT_EQ(run_js_json("main", "return document.getElementById('marker').textContent;"), "desk test page");
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main)));
}

TEST_F(GtkBackendTest, SplashIsShownFramelessOnTopAndFixedInSize) {
  GtkWindow* splash = window_of("splashscreen");
  ASSERT_NE(splash, nullptr);
  // The splash is visible by definition, so the test only waits for it to be mapped.
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(splash)); }));
  sync_x();
  ::Window xid = xid_of(splash);
  XGeometry g = x_geometry(xid);
  EXPECT_TRUE(g.viewable);
  EXPECT_EQ(g.width, 430u);
  EXPECT_EQ(g.height, 300u);
  // Centred on the 1600 x 1000 screen of the test display.
  EXPECT_NEAR(g.x, (1600 - 430) / 2, 2);
  EXPECT_NEAR(g.y, (1000 - 300) / 2, 2);

  auto states = net_wm_state(xid);
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
  // A Motif decorations value of 0 means no frame.
  EXPECT_EQ(motif_decorations(xid), 0L);

  // Not resizable: the size hints pin the window to its size.
  XSizeHints hints;
  long supplied = 0;
  // XGetWMNormalHints fills in the hints; hints.flags shows which of them are present.
  ASSERT_TRUE(XGetWMNormalHints(xdisplay(), xid, &hints, &supplied));
  ASSERT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, 430);
  EXPECT_EQ(hints.max_width, 430);
  EXPECT_EQ(hints.min_height, 300);
  EXPECT_EQ(hints.max_height, 300);
}

TEST_F(GtkBackendTest, ShowAndHideThroughWindowHandles) {
  auto main = app().get_window("main");
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE(main->show().ok());
  GtkWindow* native = window_of("main");
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(native)); }));
  sync_x();
  XGeometry g = x_geometry(xid_of(native));
  EXPECT_TRUE(g.viewable);
  EXPECT_EQ(g.width, 1000u);
  EXPECT_EQ(g.height, 700u);
  EXPECT_NEAR(g.x, (1600 - 1000) / 2, 2);
  EXPECT_EQ(motif_decorations(xid_of(native)), 0L);
  auto states = net_wm_state(xid_of(native));
  // Unlike the splash, main asks for no always-on-top state.
  EXPECT_EQ(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());

  ASSERT_TRUE(main->hide().ok());
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(native)));
  sync_x();
  // After hide, the X window is no longer viewable either.
  EXPECT_FALSE(x_geometry(xid_of(native)).viewable);
  // Focusing a hidden window leaves it hidden.
  ASSERT_TRUE(main->set_focus().ok());
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(native)));
}

TEST_F(GtkBackendTest, WindowManagerOperationsAreCarriedOut) {
  // Without a window manager on the test display these only reach the X server; they must
  // succeed and leave the window in place.
  auto splash = app().get_window("splashscreen");
  ASSERT_TRUE(splash.has_value());
  // ToggleMaximize appears twice so that its two directions are both run, and Show follows
  // Minimize. Each operation must return ok and leave the window in the backend.
  for (desk::WindowOp op : {desk::WindowOp::SetFocus, desk::WindowOp::StartDragging, desk::WindowOp::Maximize,
                            desk::WindowOp::Unmaximize, desk::WindowOp::ToggleMaximize, desk::WindowOp::ToggleMaximize,
                            desk::WindowOp::Minimize, desk::WindowOp::Show}) {
    // The operation's numeric value labels any failure.
    SCOPED_TRACE(static_cast<int>(op));
    EXPECT_TRUE(splash->apply(op).ok());
    spin_for(20ms);
    EXPECT_NE(window_of("splashscreen"), nullptr);
  }
  // Restores the splash from the Minimize above, for the tests that follow.
  gtk_window_deiconify(window_of("splashscreen"));
  // An unknown label gives no handle, not an error handle.
  EXPECT_FALSE(app().get_window("no-such-window").has_value());
}

// ---- page calls --------------------------------------------------------------------------------

TEST_F(GtkBackendTest, PageCallsReachTheHandlerAndSettleThePromise) {
  ASSERT_TRUE(wait_for_page("main"));
  struct Case {
    std::string cmd;
    json args;
    json expected;  // {ok, value|error}
  };
  // The echo case checks that a non-ASCII character, a quote and a backslash survive the round
  // trip. The "null" text is valid JSON and resolves to null rather than being rejected.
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
    // Compares the whole {ok, value|error} object, so both the outcome and its payload must match.
    EXPECT_EQ(invoke_from_page("main", c.cmd, c.args), c.expected);
  }
}

TEST_F(GtkBackendTest, GrantDecidesPluginCommandsByWindow) {
  ASSERT_TRUE(wait_for_page("splashscreen"));
  // splashscreen is not in the grant entry's windows, so the plugin command is refused.
  EXPECT_EQ(invoke_from_page("splashscreen", "plugin:window|show"),
            (json{{"ok", false}, {"error", "Command plugin:window|show not allowed by ACL"}}));
  // Application commands from our own pages skip the grant in every window.
  EXPECT_EQ(invoke_from_page("splashscreen", "test_echo")["ok"], true);

  ASSERT_TRUE(wait_for_page("main"));
  // The show command resolves with null, and main then becomes visible.
  EXPECT_EQ(invoke_from_page("main", "plugin:window|show"), (json{{"ok", true}, {"value", nullptr}}));
  GtkWindow* main = window_of("main");
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(main)); }));
  // Hides main again, leaving it as the other tests found it.
  gtk_widget_hide(GTK_WIDGET(main));
}

TEST_F(GtkBackendTest, MessagesWithoutTheKeyAreRemote) {
  ASSERT_TRUE(wait_for_page("main"));
  // Our own page, but a message that did not come through the page script.
  json wrong_key = run_js_json("main",
                               "return await window.webkit.messageHandlers.desk.postMessage("
                               "{cmd: 'test_echo', args: {}, key: 'guessed'});");
  // A wrong key counts as a remote caller, so even an application command is refused by the ACL.
  EXPECT_EQ(wrong_key, (json{{"ok", false}, {"error", "Command test_echo not allowed by ACL"}}));
  json no_key =
      run_js_json("main", "return await window.webkit.messageHandlers.desk.postMessage({cmd: 'test_echo'});");
  EXPECT_EQ(no_key, (json{{"ok", false}, {"error", "Command test_echo not allowed by ACL"}}));
  // A message that is not an object is rejected with text containing "invalid command message".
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
  // The two loads give the frame a srcdoc document and a data: URL document.
  for (const std::string& load : frames) {
    SCOPED_TRACE(load);
    // The inner document reports back through postMessage whether it can see the handler and what
    // typeof __DESK__ is, along with the reply or the error of a call when it could make one. The
    // outer page waits for the first message event.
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
    // The page script never runs in these frames, so __DESK__ stays undefined there.
    EXPECT_EQ(result["desk"], "undefined");
    // The frame may not see the handler at all. The reply is checked only when it could make the
    // call.
    if (result["handler"] == true) {
      EXPECT_EQ(result["reply"], (json{{"ok", false}, {"error", "Command test_echo not allowed by ACL"}}));
    }
  }
}

TEST_F(GtkBackendTest, ForeignTopLevelPageIsRemote) {
  webkit_web_view_load_html(view_of("scratch"), "<html><body>foreign</body></html>", "http://foreign.example/");
  ASSERT_TRUE(wait_for_page("scratch", "http://foreign.example/"));
  EXPECT_EQ(run_js_json("scratch", "return typeof window.__DESK__;"), "undefined");
  // Both the application command and the plugin command are refused, even though scratch is listed
  // in the grant for plugin:window|show.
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

// ---- close requests ------------------------------------------------------------------------------

TEST_F(GtkBackendTest, RefusedCloseKeepsTheWindowAndAllowedCloseDestroysIt) {
  Recorder& r = harness().recorder;
  GtkWindow* scratch = window_of("scratch");
  ASSERT_NE(scratch, nullptr);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(scratch)); }));

  {
    std::lock_guard lock(r.mutex);
    r.refuse_close = true;
  }
  // Counts are measured from this baseline, so events recorded earlier do not matter.
  int before = r.count("scratch", desk::WindowEventKind::CloseRequested);
  // The window manager's close (Alt+F4) arrives as a delete event.
  gtk_window_close(scratch);
  ASSERT_TRUE(spin_until([&] { return r.count("scratch", desk::WindowEventKind::CloseRequested) == before + 1; }));
  // Waits a little longer so that a late destroy would show up in the checks below.
  spin_for(100ms);
  EXPECT_EQ(window_of("scratch"), scratch);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(scratch)));

  // The framework's own close is a request as well, answered after the caller returns.
  auto handle = app().get_window("scratch");
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(handle->close().ok());
  // close() has returned but the event has not been recorded yet. It arrives on a later turn of
  // the loop.
  EXPECT_EQ(r.count("scratch", desk::WindowEventKind::CloseRequested), before + 1);
  ASSERT_TRUE(spin_until([&] { return r.count("scratch", desk::WindowEventKind::CloseRequested) == before + 2; }));
  EXPECT_EQ(window_of("scratch"), scratch);

  {
    std::lock_guard lock(r.mutex);
    r.refuse_close = false;
  }
  gtk_window_close(scratch);
  // Once closing is allowed, the window disappears from the backend's lookup.
  ASSERT_TRUE(spin_until([&] { return window_of("scratch") == nullptr; }));
  // Exactly one Destroyed event is recorded for scratch.
  EXPECT_EQ(r.count("scratch", desk::WindowEventKind::Destroyed), 1);
  // The old handle now fails, because its window is gone.
  EXPECT_FALSE(handle->show().ok());
  {
    // Sets refusal again for any later close request.
    std::lock_guard lock(r.mutex);
    r.refuse_close = true;
  }
}

// ---- dialogs -------------------------------------------------------------------------------------

template <class T>
T* find_toplevel(GType type) {
  // Scans every toplevel and keeps the last visible one of the GType, or null. Boxes already
  // closed are not visible, so earlier cases do not match.
  T* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = static_cast<T*>(l->data);
  // Frees the list only; GTK still owns the windows.
  g_list_free(all);
  return found;
}

TEST_F(GtkBackendTest, MessageDialogAnswersThroughItsCallback) {
  struct Case {
    std::string kind;
    bool ok_cancel;
    int response;
    GtkMessageType type;
    bool expected;
  };
  // A delete-event response, the box being closed without a button, is expected to answer false
  // like Cancel.
  const std::vector<Case> cases = {
      {"info", false, GTK_RESPONSE_OK, GTK_MESSAGE_INFO, true},
      {"warning", true, GTK_RESPONSE_OK, GTK_MESSAGE_WARNING, true},
      {"error", true, GTK_RESPONSE_CANCEL, GTK_MESSAGE_ERROR, false},
      {"info", true, GTK_RESPONSE_DELETE_EVENT, GTK_MESSAGE_INFO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.response));
    desk::MessageDialogSpec spec;
    spec.message = "Hello from the test";
    spec.title = "Test box";
    spec.kind = c.kind;
    spec.ok_cancel = c.ok_cancel;
    std::optional<bool> answer;
    // The callback stores the answer. spin_until sees it while the main loop runs.
    harness().backend->message_dialog(spec, [&](bool ok) { answer = ok; });
    GtkMessageDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = find_toplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG)); }));
    GtkMessageType type;
    g_object_get(dialog, "message-type", &type, nullptr);
    EXPECT_EQ(type, c.type);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Test box");
    EXPECT_FALSE(answer.has_value());  // the box does not block
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.expected);
    // Lets the closed box go away before the next case searches for a visible one.
    spin_for(50ms);
  }
}

TEST_F(GtkBackendTest, SaveDialogStartsAtTheDefaultPathAndReturnsTheChoice) {
  auto folder = std::filesystem::path(g_get_home_dir()) / "dialog-folder";
  std::filesystem::create_directories(folder);
  desk::FileDialogSpec spec;
  spec.save = true;
  spec.default_path = (folder / "backup.log").string();
  spec.filters = {{"Logs", {"log", "txt"}}};
  // Distinguishes "no answer yet" from an answer of nullopt, which is a cancel.
  std::optional<std::optional<std::string>> answer;
  harness().backend->file_dialog(spec, [&](std::optional<std::string> path) { answer = std::move(path); });
  GtkFileChooserDialog* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] { return (dialog = find_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG)); }));
  // Gives the chooser time before its name field is read. The name expected is the file part of
  // default_path.
  spin_for(200ms);
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
  EXPECT_STREQ(name, "backup.log");
  g_free(name);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::optional<std::string>((folder / "backup.log").string()));

  // A cancelled picker answers nothing.
  answer.reset();
  // Every field is reset, so the second picker has neither a default path nor filters.
  spec = {};
  spec.directory = true;
  harness().backend->file_dialog(spec, [&](std::optional<std::string> path) { answer = std::move(path); });
  ASSERT_TRUE(spin_until([&] { return (dialog = find_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG)); }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);
}

// ---- tray ----------------------------------------------------------------------------------------

// A D-Bus call from a connection of its own, answered while the main loop runs (the tray's
// object is served from this very loop).
GVariant* bus_call(GDBusConnection* bus, const std::string& dest, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* params, std::string* error_text = nullptr) {
  struct State {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } state;
  // Waits up to 5000 ms for the reply. The state lives on this function's stack while the loop
  // spins for up to 10 s. The caller owns the returned reply; on failure it is null and error_text
  // gets the message.
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        s->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (error) {
          s->error = error->message;
          g_error_free(error);
        }
        s->done = true;
      },
      &state);
  spin_until([&] { return state.done; }, 10s);
  if (error_text) *error_text = state.error;
  return state.reply;
}

GVariant* get_property(GDBusConnection* bus, const std::string& dest, const std::string& path,
                       const std::string& iface, const std::string& name) {
  // Properties.Get answers (v). The value inside is unwrapped and returned, and the caller must
  // unref it.
  GVariant* reply = bus_call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", iface.c_str(), name.c_str()));
  if (!reply) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  return inner;
}

bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* r = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()));
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  return owned;
}

std::vector<std::string> bus_names(GDBusConnection* bus) {
  std::vector<std::string> names;
  GVariant* r = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr);
  if (!r) return names;
  GVariantIter* it;
  const gchar* name;
  g_variant_get(r, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &name)) names.emplace_back(name);
  g_variant_iter_free(it);
  g_variant_unref(r);
  return names;
}

// Filled by the tray callbacks: the icon events in order, and the ids of the menu entries chosen.
struct TrayRecord {
  std::vector<desk::TrayIconEvent> clicks;
  std::vector<std::string> menu;
};

// Builds a menu of three entries, the third disabled, and a 2x1 icon. The callbacks hold the
// shared record, so it outlives this function.
desk::Expected<desk::TrayIcon> build_test_tray(desk::App& app, std::shared_ptr<TrayRecord> record) {
  auto show = desk::MenuItem::create(app, "show", "Show", true, std::nullopt);
  auto quit = desk::MenuItem::create(app, "quit", "Quit", true, std::nullopt);
  auto later = desk::MenuItem::create(app, "later", "Later", false, std::nullopt);
  if (!show || !quit || !later) return desk::make_error("menu entries");
  auto menu = desk::Menu::create(app, {show.value(), quit.value(), later.value()});
  if (!menu) return menu.error();
  desk::Image icon;
  icon.width = 2;
  icon.height = 1;
  // Eight bytes: two pixels of four RGBA bytes each.
  icon.rgba = {10, 20, 30, 40, 50, 60, 70, 80};
  return desk::TrayIconBuilder()
      .menu(menu.value())
      .icon(icon)
      .on_menu_event([record](desk::App&, const desk::MenuEvent& e) { record->menu.push_back(e.id); })
      .on_tray_icon_event([record](desk::TrayIcon&, const desk::TrayIconEvent& e) { record->clicks.push_back(e); })
      .build(app);
}

// Gives each test its own session-bus connection, host_, which acts as the tray host. Its calls
// therefore travel over the bus to the app's objects.
class TrayTest : public GtkBackendTest {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(address, nullptr);
    // Authenticates as a client and registers with the bus, so the connection gets a unique name
    // and can call the bus daemon.
    host_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_NE(host_, nullptr) << (error ? error->message : "");
  }
  void TearDown() override {
    // Stops any watcher even when the test failed part way.
    stop_watcher();
    if (host_) g_object_unref(host_);
  }

  void start_watcher() {
    gchar* argv[] = {const_cast<gchar*>("status-notifier-watcher"), nullptr};
    GError* error = nullptr;
    // The watcher is looked up on PATH. It is not reaped automatically, so stop_watcher can wait
    // for it.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                              nullptr, nullptr, &watcher_, &error))
        << (error ? error->message : "");
    // Waits up to 20 s for the watcher to own its well-known name.
    ASSERT_TRUE(spin_until([&] { return name_has_owner(host_, "org.kde.StatusNotifierWatcher"); }, 20s));
  }
  void stop_watcher() {
    // Does nothing when no watcher was started. Afterwards watcher_ is reset, so a second call
    // does nothing too.
    if (watcher_ <= 0) return;
    kill(watcher_, SIGTERM);
    waitpid(watcher_, nullptr, 0);
    watcher_ = 0;
  }

  GDBusConnection* host_ = nullptr;
  GPid watcher_ = 0;
};

TEST_F(TrayTest, WithoutWatcherFallsBackToAStatusIcon) {
  // The test is skipped when some watcher already owns the name on this bus.
  if (name_has_owner(host_, "org.kde.StatusNotifierWatcher")) GTEST_SKIP() << "a watcher runs on this bus";
  auto record = std::make_shared<TrayRecord>();
  auto tray = build_test_tray(app(), record);
  ASSERT_TRUE(tray.ok()) << tray.error().message;
  // The item's name is formed from the prefix org.kde.StatusNotifierItem-, this process's pid, and
  // a suffix after a second dash. No such name may exist without a watcher.
  std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  for (const std::string& name : bus_names(host_)) EXPECT_FALSE(name.starts_with(prefix)) << name;
}

TEST_F(TrayTest, StatusNotifierItemRegistersAndDeliversClicksAndMenuChoices) {
  start_watcher();
  auto record = std::make_shared<TrayRecord>();
  auto tray = build_test_tray(app(), record);
  ASSERT_TRUE(tray.ok()) << tray.error().message;

  // Our item: the bus name of this process; the watcher may list it by that name or by the
  // unique name of the connection that owns it.
  std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  // If several names match, the last one is used.
  std::string item;
  for (const std::string& name : bus_names(host_))
    if (name.starts_with(prefix)) item = name;
  ASSERT_FALSE(item.empty());
  std::string owner;
  // Looks up the unique connection name that owns the item's name.
  if (GVariant* r = bus_call(host_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", g_variant_new("(s)", item.c_str()))) {
    const gchar* unique = nullptr;
    g_variant_get(r, "(&s)", &unique);
    owner = unique;
    g_variant_unref(r);
  }
  ASSERT_FALSE(owner.empty());
  // An entry matches either name exactly, or that name followed by an object path.
  auto names_us = [&](const std::string& entry) {
    for (const std::string& n : {item, owner})
      if (entry == n || entry.starts_with(n + "/")) return true;
    return false;
  };
  // Polls until the watcher's registered list includes our item.
  EXPECT_TRUE(spin_until([&] {
    GVariant* items = get_property(host_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                   "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (!items) return false;
    bool found = false;
    GVariantIter it;
    const gchar* entry;
    g_variant_iter_init(&it, items);
    while (g_variant_iter_next(&it, "&s", &entry)) found = found || names_us(entry);
    g_variant_unref(items);
    return found;
  }));

  // The Menu property is the object path of the exported menu, used for the dbusmenu calls below.
  GVariant* menu_path = get_property(host_, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
  ASSERT_NE(menu_path, nullptr);
  std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  GVariant* is_menu = get_property(host_, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  // ItemIsMenu is false, so a host sends Activate rather than only opening the menu.
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  // The picture in ARGB, network byte order.
  GVariant* pixmap = get_property(host_, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmap, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmap), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // Each pixmap entry is width, height and the pixel bytes.
  g_variant_get_child(pixmap, 0, "(ii@ay)", &w, &h, &bytes);
  gsize size = 0;
  auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  // Each pixel's fourth byte, its alpha, moves to the front: 10,20,30,40 becomes 40,10,20,30.
  EXPECT_EQ(std::vector<guint8>(data, data + size), (std::vector<guint8>{40, 10, 20, 30, 80, 50, 60, 70}));
  g_variant_unref(bytes);
  g_variant_unref(pixmap);

  // A host's activation is a whole left click: a press, then a release.
  struct Case {
    std::string method;
    desk::MouseButton button;
  };
  // Each method maps to one button: Activate to left, ContextMenu to right, SecondaryActivate to
  // middle.
  for (const Case& c : {Case{"Activate", desk::MouseButton::Left}, Case{"ContextMenu", desk::MouseButton::Right},
                        Case{"SecondaryActivate", desk::MouseButton::Middle}}) {
    SCOPED_TRACE(c.method);
    record->clicks.clear();
    GVariant* r = bus_call(host_, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", c.method,
                           g_variant_new("(ii)", 5, 5));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    // After the first two events arrive, the test waits 50 ms more, so any extra event would break
    // the exact count of two.
    ASSERT_TRUE(spin_until([&] { return record->clicks.size() >= 2; }));
    spin_for(50ms);
    ASSERT_EQ(record->clicks.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(record->clicks[i].kind, desk::TrayIconEvent::Kind::Click);
      EXPECT_EQ(record->clicks[i].button, c.button);
    }
    EXPECT_EQ(record->clicks[0].state, desk::ButtonState::Down);
    EXPECT_EQ(record->clicks[1].state, desk::ButtonState::Up);
  }

  // The exported menu lists the entries in order; a "clicked" event chooses one.
  GVariant* layout = bus_call(host_, item, menu, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  // GetLayout was asked for the root (id 0) at unlimited depth (-1) with no property filter. The
  // reply is a revision and a root of (id, properties, children).
  ASSERT_NE(layout, nullptr);
  std::map<std::string, gint32> ids;
  std::vector<std::string> labels;
  std::map<std::string, bool> enabled;
  {
    guint32 revision;
    GVariant* root;
    // The root's third child is the array of entries, each boxed in a variant.
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id;
      GVariant* props;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      // An entry without an "enabled" property counts as enabled.
      gboolean on = TRUE;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "enabled", "b", &on);
      labels.emplace_back(label ? label : "");
      // Ids are kept by label, so the Event calls below can target an entry by name.
      ids[labels.back()] = id;
      enabled[labels.back()] = on;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Show", "Quit", "Later"}));
  EXPECT_TRUE(enabled["Show"]);
  EXPECT_FALSE(enabled["Later"]);

  // Sends "clicked" to Quit, Later and Show, in that order.
  for (std::string label : {"Quit", "Later", "Show"}) {
    GVariant* r = bus_call(host_, item, menu, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", ids[label], "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(r, nullptr) << label;
    g_variant_unref(r);
  }
  // After two events arrive, the test waits 200 ms more, so a late event from the disabled entry
  // would still be caught.
  ASSERT_TRUE(spin_until([&] { return record->menu.size() >= 2; }));
  spin_for(200ms);
  // The disabled entry delivers nothing.
  EXPECT_EQ(record->menu, (std::vector<std::string>{"quit", "show"}));
}

// ---- WebDriver -----------------------------------------------------------------------------------

constexpr const char* kDrivenFlag = "--driven-program";

// One WebDriver request; the reply's JSON, or a null value when there was none.
json webdriver(SoupSession* session, const char* method, const std::string& url, const json& body = nullptr) {
  // Returns null when no message can be made from the URL, when sending fails, or when the reply
  // is not JSON.
  SoupMessage* message = soup_message_new(method, url.c_str());
  if (!message) return nullptr;
  if (!body.is_null()) {
    std::string text = body.dump();
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    g_bytes_unref(bytes);
  }
  // A blocking send on the session. The driver is a separate process, so nothing here needs the
  // main loop.
  GBytes* reply = soup_session_send_and_read(session, message, nullptr, nullptr);
  g_object_unref(message);
  if (!reply) return nullptr;
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(reply, &size));
  json parsed = json::parse(std::string(data ? data : "", size), nullptr, false);
  g_bytes_unref(reply);
  return parsed.is_discarded() ? json() : parsed;
}

// Binds a loopback socket to port 0 so the kernel picks a port, reads that port back, and closes
// the socket. It returns 0 when bind or getsockname fails.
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
    // WebKitWebDriver is found on PATH and listens on the chosen port. It is not reaped
    // automatically, so TearDown can wait for it.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                              nullptr, nullptr, &driver_, &error))
        << (error ? error->message : "");
    session_ = soup_session_new();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    auto end = std::chrono::steady_clock::now() + 20s;
    // Polls /status every 50 ms, for up to 20 s, until a JSON reply comes back.
    while (webdriver(session_, "GET", base_ + "/status").is_null()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "WebKitWebDriver did not start";
      std::this_thread::sleep_for(50ms);
    }
  }
  void TearDown() override {
    // Ends any session the test left open before stopping the driver.
    if (!id_.empty()) (void)webdriver(session_, "DELETE", base_ + "/session/" + id_);
    if (session_) g_object_unref(session_);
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
  // This very binary is given to the driver with kDrivenFlag, so main hands over to
  // run_driven_program.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  json created = webdriver(session_, "POST", base_ + "/session",
                           {{"capabilities",
                             {{"alwaysMatch",
                               {{"webkitgtk:browserOptions", {{"binary", self}, {"args", {kDrivenFlag}}}}}}}}});
  ASSERT_TRUE(created.contains("value") && created["value"].contains("sessionId")) << created.dump();
  id_ = created["value"]["sessionId"];
  // The product name is reported as the browser name.
  EXPECT_EQ(created["value"]["capabilities"]["browserName"], "Desk GUI Test");
  std::string at = base_ + "/session/" + id_;

  // The session's first browsing context is the main window with our page, scripts and calls.
  EXPECT_EQ(webdriver(session_, "GET", at + "/url")["value"], "app://localhost/index.html");
  // With execute/async, the last argument is the callback that completes the script.
  json echoed = webdriver(session_, "POST", at + "/execute/async",
                          {{"script",
                            "const done = arguments[arguments.length - 1];"
                            "window.__DESK__.invoke('test_echo', {x: 1}).then(done, (e) => done('rejected: ' + e));"},
                           {"args", json::array()}});
  EXPECT_EQ(echoed["value"], (json{{"args", {{"x", 1}}}, {"window", "main"}})) << echoed.dump();

  // Further browsing contexts get windows of their own, which the driver may close.
  // (Every window of the program is a browsing context the driver can switch to.)
  auto sorted = [](json list) {
    std::vector<std::string> out = list.is_array() ? list.get<std::vector<std::string>>() : std::vector<std::string>{};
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
  // Closing the current window answers with the handles that remain, which must be the original
  // three.
  json left = webdriver(session_, "DELETE", at + "/window");
  EXPECT_EQ(sorted(left["value"]), before) << left.dump();
  (void)webdriver(session_, "POST", at + "/window", {{"handle", first}});
  EXPECT_EQ(webdriver(session_, "GET", at + "/url")["value"], "app://localhost/index.html");

  json deleted = webdriver(session_, "DELETE", at);
  EXPECT_TRUE(deleted.contains("value")) << deleted.dump();
  // Clearing the id keeps TearDown from deleting the session a second time.
  id_.clear();
}

// ---- a second copy of this program ------------------------------------------------------------

constexpr const char* kStorageFlag = "--storage-probe";

// code stays -1 when the child could not start or ended by a signal.
struct ChildRun {
  int code = -1;
  std::string out, err;
};

// Runs this test program again with `args`, in the environment of this run minus `drop`.
ChildRun run_self(const std::vector<std::string>& args, const std::vector<std::string>& drop = {}) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // argv points into self and copies, which live until g_spawn_sync has returned.
  std::vector<gchar*> argv = {self.data()};
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A copy of this process's environment, with each name in drop removed.
  gchar** envp = g_get_environ();
  for (const std::string& name : drop) envp = g_environ_unsetenv(envp, name.c_str());
  ChildRun run;
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // Waits for the child and captures its stdout and stderr as text.
  if (g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error)) {
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = out ? out : "";
    run.err = err ? err : "";
  } else {
    run.err = error ? error->message : "cannot start";
    if (error) g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(envp);
  return run;
}

TEST(GtkBackendStartTest, NoDisplayIsAClearError) {
  // Removing both display variables leaves the driven program with no display to open.
  ChildRun run = run_self({"--driven-program"}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("cannot open a display"), std::string::npos) << run.err;
}

// The page's local storage outlives the program, also when it ends right after writing.
TEST(GtkBackendStartTest, LocalStoragePersistsAcrossRuns) {
  // The value is unique to this process, so a value left from another run cannot pass the check.
  std::string value = "saved-" + std::to_string(getpid());
  ChildRun write = run_self({kStorageFlag, "write", value});
  ASSERT_EQ(write.code, 0) << write.err;
  ChildRun read = run_self({kStorageFlag, "read"});
  ASSERT_EQ(read.code, 0) << read.err;
  // The read run prints the JSON text of the stored string, followed by a newline.
  EXPECT_EQ(read.out, json(value).dump() + "\n");
  // main set XDG_DATA_HOME to this run's folder. The application's data sits in a folder named by
  // its identifier.
  auto data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "org.desk.guitest";
  EXPECT_TRUE(std::filesystem::exists(data)) << data;
}

}  // namespace

// Writes or reads one local-storage value in the test application's main page, then ends the
// way the shell does after its loop: by returning at once.
int run_storage_probe(const std::string& mode, const std::string& value) {
  // Builds the App without running its loop. wait_for_page and run_js spin the loop themselves.
  harness().backend = desk::make_default_backend();
  auto built = make_builder().build(make_definition(), harness().backend);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return 1;
  }
  // Exit codes: 1 when the build failed, 2 when the page never loaded, 3 when the script failed.
  if (!wait_for_page("main")) return 2;
  JsResult r = mode == "write"
                   ? run_js("main", "localStorage.setItem('probe', " + json(value).dump() + "); return true;")
                   : run_js("main", "return localStorage.getItem('probe');");
  if (!r.ok) {
    std::fprintf(stderr, "%s\n", r.text.c_str());
    return 3;
  }
  if (mode == "read") std::printf("%s\n", r.text.c_str());
  return 0;
}

// The program WebKitWebDriver starts for WebDriverTest: the test application on its own loop.
int run_driven_program() {
  // Ends with the driver, whoever ends that.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  harness().backend = desk::make_default_backend();
  // run keeps the main loop going until the application ends, then gives its exit code.
  auto code = make_builder().run(make_definition(), harness().backend);
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().message.c_str());
    return 1;
  }
  return code.value();
}

int main(int argc, char** argv) {
  // The driven flag is looked for at any position in argv, not only the first.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == kDrivenFlag) return run_driven_program();
  // For the storage probe, argv[2] is the mode and argv[3], when present, is the value.
  if (argc >= 3 && std::string_view(argv[1]) == kStorageFlag)
    return run_storage_probe(argv[2], argc >= 4 ? argv[3] : "");
  ::testing::InitGoogleTest(&argc, argv);
  // Everything the program and WebKit write goes into a folder of this run.
  char pattern[] = "/tmp/desk-gui-test-XXXXXX";
  // mkdtemp replaces the X's in pattern with a unique name and creates that folder.
  const char* dir = mkdtemp(pattern);
  if (!dir) return 2;
  std::filesystem::path root(dir);
  for (const char* sub : {"home", "data", "config", "cache", "state", "runtime"})
    std::filesystem::create_directories(root / sub);
  // The runtime folder is made accessible to its owner only, as the XDG base directory
  // specification requires.
  chmod((root / "runtime").c_str(), 0700);
  // Children started by run_self copy this environment, so they use the same folders.
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  // Errors while removing the folder are ignored; the test result is returned either way.
  std::filesystem::remove_all(root, ec);
  return rc;
}
