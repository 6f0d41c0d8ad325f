/*
 * Builds one desk application for the GUI tests from an in-memory asset set, three window
 * configurations and a builder whose command handler and window-event hook write into a
 * process-wide Recorder. Tests reach it through harness(), whose static Harness is filled once by
 * GtkBackendTest::SetUpTestSuite; later suites find app already set and reuse it. Every wait,
 * including run_js and wait_for_page, pumps the default GLib main context through spin_until, so
 * callbacks delivered through that context run while a helper spins. The X11 helpers read
 * properties and geometry from the X server after sync_x flushes GDK's requests.
 */
#pragma once
// The harness of the GTK backend's real-window tests: one application with windows like the
// shell's, built on the real backend under Xvfb, checked with GTK and X calls, driven through
// its pages' scripts and over the session bus. Run under scripts/with-display.sh.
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

#include <atomic>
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
#include "desk/gtk.hpp"
#include "desk/page_protocol.hpp"
#include "desk/tray.hpp"
#include "gtk/backend.hpp"

// Xlib last: it defines macros (Status among them) that would clash with the framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef Status

namespace gui_test {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- a tiny program for the backend ----------------------------------------------------------

class TestAssets final : public desk::AssetProvider {
 public:
  // Keys carry a leading slash, and lookup_asset matches the whole key exactly, so "index.html"
  // without the slash would miss.
  TestAssets() {
    files_["/index.html"] =
        "<!doctype html><html><head><title>test main</title></head>"
        "<body><p id=\"marker\">desk test page</p></body></html>";
    files_["/splash.html"] =
        "<!doctype html><html><head><title>test splash</title></head><body></body></html>";
  }
  // A miss gives nullopt rather than an empty vector; a hit returns a new byte vector built from
  // the stored text.
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const override {
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  // The string_views and spans point into files_ itself, so they stay valid only while this
  // provider lives and files_ is unchanged.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    for (const auto& [key, body] : files_)
      out.emplace_back(key, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return out;
  }
  // No page gets any CSP hash, whatever its key.
  std::vector<desk::CspHash> page_csp_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> files_;
};

// Shared between the window-event hook and the tests: events and refuse_close are read and written
// under mutex, while echoes is atomic so the command handler can count without the lock.
struct Recorder {
  std::mutex mutex;
  // While true, the hook calls prevent_close on every CloseRequested, so a test must clear it
  // under the mutex before expecting a window to actually close.
  bool refuse_close = true;
  std::vector<std::pair<std::string, desk::WindowEventKind>> events;
  std::atomic<int> echoes{0};  // test_echo calls that reached the handler

  // Counts matching pairs under the lock; with two CloseRequested entries for "main" and one for
  // "scratch", count("main", CloseRequested) is 2.
  int count(const std::string& label, desk::WindowEventKind kind) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& [l, k] : events)
      n += (l == label && k == kind);
    return n;
  }
};

inline desk::AppDefinition make_definition() {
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
  desk::GrantEntry entry;
  entry.windows = {"main", "scratch"};
  // Only this one command is granted, and only to main and scratch, so a call to it from
  // splashscreen falls outside the grant.
  def.grant.allowed["plugin:window|show"] = {entry};
  // The definition takes ownership of the asset provider through the unique_ptr.
  def.assets = std::make_unique<TestAssets>();
  def.page_scripts = desk::framework_page_scripts();
  return def;
}

// app is optional so it stays empty until the first suite builds it, which is how SetUpTestSuite
// knows to skip a second build.
struct Harness {
  std::optional<desk::App> app;
  std::shared_ptr<desk::Backend> backend;
  Recorder recorder;
};

inline Harness& harness() {
  // A function-local static, built on first call and shared by every test in the process.
  static Harness h;
  return h;
}

inline desk::Builder make_builder() {
  desk::Builder builder;
  builder.args({"desk_gui_tests"});
  // Answers the four test commands and returns true for them; any other name returns false so this
  // handler leaves the call unanswered.
  builder.invoke_handler([](desk::Invocation& call) {
    if (call.name == "test_echo") {
      ++harness().recorder.echoes;
      // The reply is JSON text: args {"a":1} from main resolve to
      // {"args":{"a":1},"window":"main"}.
      call.responder->resolve(json{{"args", call.args}, {"window", call.window_label}}.dump());
      return true;
    }
    if (call.name == "test_fail") {
      call.responder->reject_text("it failed on purpose");
      return true;
    }
    if (call.name == "test_async") {
      // The lambda's string is already JSON text, hence the quotes around from a worker.
      desk::respond_async(call.app().runtime(), call, [](desk::Invocation&) -> desk::Expected<std::string> {
        std::this_thread::sleep_for(30ms);
        return std::string("\"from a worker\"");
      });
      return true;
    }
    if (call.name == "test_bad_json") {
      // Resolves with args.text verbatim, or "{not json" when absent, so tests can push text that
      // is not valid JSON through the resolve path.
      call.responder->resolve(call.args.value("text", "{not json"));
      return true;
    }
    return false;
  });
  builder.on_window_event([](const desk::Window& window, desk::WindowEvent& event) {
    Recorder& r = harness().recorder;
    std::lock_guard lock(r.mutex);
    // Recorded before the close decision, so refused closes are still counted.
    r.events.emplace_back(window.label(), event.kind());
    if (event.kind() == desk::WindowEventKind::CloseRequested && r.refuse_close) event.prevent_close();
  });
  return builder;
}

// ---- driving the main loop and the pages -----------------------------------------------------

template <class Pred>
inline bool spin_until(Pred pred, std::chrono::milliseconds timeout = 15s) {
  // The predicate is checked before each iteration, so one already true returns at once; the
  // deadline is checked only between iterations, so a long dispatch can overshoot it.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Non-blocking iteration; when nothing was dispatched, a 2 ms sleep keeps the loop from
    // busy-spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

inline void spin_for(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  // The timeout is duration plus one second so the predicate's own deadline ends the wait:
  // spin_for(100ms) spins about 100 ms against a 1.1 s limit.
  spin_until([&] { return std::chrono::steady_clock::now() > end; }, duration + 1s);
}

struct JsResult {
  bool ok = false;
  std::string text;  // the JSON of the value, or the error's message
};

inline WebKitWebView* view_of(const std::string& label) {
  return WEBKIT_WEB_VIEW(desk::gtk::find_native_view(*harness().backend, label));
}

inline GtkWindow* window_of(const std::string& label) {
  return desk::gtk::find_native_window(*harness().backend, label);
}

// Runs `body` as an async function in the page of `label` and waits for its value.
inline JsResult run_js(const std::string& label, const std::string& body,
                       std::chrono::milliseconds timeout = 15s) {
  struct State {
    bool done = false;
    JsResult result;
  };
  auto* state = new State;  // left behind on a timeout, when the callback may still come
  // Length -1 marks the body as NUL-terminated; no arguments, world name, source URI or
  // cancellable are passed.
  webkit_web_view_call_async_javascript_function(
      view_of(label), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          s->result = {false, error ? error->message : "no value"};
          if (error) g_error_free(error);
        } else {
          // Indent 0 gives compact JSON; a value with no JSON form yields null text, reported as
          // "undefined" with ok still true.
          gchar* text = jsc_value_to_json(value, 0);
          s->result = {true, text ? text : "undefined"};
          g_free(text);
          g_object_unref(value);
        }
        s->done = true;
      },
      state);
  if (!spin_until([&] { return state->done; }, timeout)) return {false, "timed out"};
  JsResult r = state->result;
  delete state;
  return r;
}

inline json run_js_json(const std::string& label, const std::string& body) {
  JsResult r = run_js(label, body);
  EXPECT_TRUE(r.ok) << r.text;
  // Parsing with exceptions off turns invalid text into a discarded value instead of throwing; a
  // failed call records a non-fatal failure and returns null json.
  return r.ok ? json::parse(r.text, nullptr, false) : json();
}

inline bool wait_for_page(const std::string& label, std::string_view url_prefix = "app://localhost/") {
  return spin_until([&] {
    // Each probe has its own 2 s limit, so a page that is still loading makes only that probe fail
    // and be retried within the outer 15 s.
    JsResult r = run_js(label, "return [document.readyState, location.href];", 2s);
    if (!r.ok) return false;
    json j = json::parse(r.text, nullptr, false);
    return j.is_array() && j[0] == "complete" && j[1].get<std::string>().starts_with(url_prefix);
  });
}

// Calls a command through the page's own API and reports the outcome as {ok, value|error}.
inline json invoke_from_page(const std::string& label, const std::string& cmd,
                             const json& args = json::object()) {
  // json(cmd).dump() quotes and escapes the command name into a valid JavaScript string literal,
  // and args.dump() is a valid JavaScript object literal.
  std::string body = "try { return {ok: true, value: await window.__DESK__.invoke(" + json(cmd).dump() +
                     ", " + args.dump() + ")}; } catch (e) { return {ok: false, error: e}; }";
  return run_js_json(label, body);
}

// A script that sends `message` (JavaScript) straight to the call scheme, past the page script,
// and gives the reply, or {unreadable: reason} when the page may not read it.
inline std::string raw_call_js(const std::string& message) {
  // message is spliced in unescaped as a JavaScript expression; a failing fetch or an unparsable
  // reply both end in the catch.
  return "try { const r = await fetch('desk-call://localhost/', {method: 'POST', body: JSON.stringify(" +
         message + ")}); return await r.json(); } catch (e) { return {unreadable: String(e)}; }";
}

// ---- X11 views of a window ---------------------------------------------------------------------

inline Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

inline ::Window xid_of(GtkWindow* w) { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))); }

inline std::vector<std::string> net_wm_state(::Window xid) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> names;
  // Asks for up to 64 atoms; a missing property or a failed read leaves names empty.
  if (XGetWindowProperty(xdisplay(), xid, XInternAtom(xdisplay(), "_NET_WM_STATE", False), 0, 64, False,
                         XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data) {
    // Xlib hands format-32 data back as an array of longs, which matches Atom's width.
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
inline std::optional<long> motif_decorations(::Window xid) {
  Atom hints = XInternAtom(xdisplay(), "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> result;
  // Reads up to five fields; fields[0] is the flags word, and only when its bit value 2 is set is
  // fields[2] taken as the decorations, so flags 2 with decorations 0 gives 0.
  if (XGetWindowProperty(xdisplay(), xid, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    auto* fields = reinterpret_cast<long*>(data);
    if (count >= 3 && (fields[0] & 2)) result = fields[2];
    XFree(data);
  }
  return result;
}

struct WindowGeometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  bool viewable = false;
};

inline WindowGeometry x_geometry(::Window xid) {
  WindowGeometry g;
  XWindowAttributes attrs;
  // The return value is not checked, so attributes of a vanished window are not detected here.
  XGetWindowAttributes(xdisplay(), xid, &attrs);
  g.width = attrs.width;
  g.height = attrs.height;
  g.viewable = attrs.map_state == IsViewable;
  ::Window child;
  // Translating the origin to root coordinates gives the absolute position, which attrs.x and
  // attrs.y do not when the window sits inside a parent frame.
  XTranslateCoordinates(xdisplay(), xid, DefaultRootWindow(xdisplay()), 0, 0, &g.x, &g.y, &child);
  return g;
}

inline void sync_x() {
  // Waits until the X server has handled every request sent so far, then spins so GTK can process
  // the events that result.
  gdk_display_sync(gdk_display_get_default());
  spin_for(100ms);
}

// ---- the fixture -------------------------------------------------------------------------------

class GtkBackendTest : public ::testing::Test {
 protected:
  // Runs once per suite, but the early return means the backend and app are built only by the
  // first suite in the process.
  static void SetUpTestSuite() {
    Harness& h = harness();
    if (h.app) return;
    h.backend = desk::gtk::make_backend();
    desk::Builder builder = make_builder();
    auto built = builder.build(make_definition(), h.backend);
    ASSERT_TRUE(built.ok()) << built.error().message;
    h.app = built.value();
  }

  // Valid only after SetUpTestSuite has stored a built app.
  desk::App& app() { return *harness().app; }
};

inline constexpr const char* kDrivenFlag = "--driven-program";
inline constexpr const char* kStorageFlag = "--storage-probe";

}  // namespace gui_test
