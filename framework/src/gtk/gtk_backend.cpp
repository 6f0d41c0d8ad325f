// The GTK backend: GTK 3 windows, one WebKitGTK webview each, the page protocol as the custom
// scheme "app", page calls through a script message handler with replies, native dialogs, and
// WebDriver automation of the real windows.
#include "gtk_backend.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../core/app_core.hpp"
#include "desk/page_protocol.hpp"

namespace desk {
namespace gtk {

namespace {

// Every page served by the page protocol starts with this prefix; resolve_page_url prepends it to
// bare paths and handle_message requires it for a local origin.
constexpr std::string_view kPagePrefix = "app://localhost/";
// Page scripts carry this marker wherever the per-process key belongs; with_invoke_key swaps in
// the real key.
constexpr std::string_view kKeyPlaceholder = "__DESK_INVOKE_KEY__";
// Must match the "::desk" detail of the signal connected in build_window, or no message reaches
// on_message_with_reply.
constexpr const char* kMessageHandler = "desk";

// Shared by invoke_on_main and post_to_main; returning G_SOURCE_REMOVE runs each task once, and
// the destroy notify then frees its heap copy.
gboolean run_posted_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
    // Nothing may unwind into the main loop.
  }
  return G_SOURCE_REMOVE;
}

void delete_posted_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Runs `task` on the main thread: at once when already there, else from an idle source.
void invoke_on_main(std::function<void()> task) {
  // When the calling thread owns the default main context the task runs inside this call;
  // otherwise it is queued, and delete_posted_task frees it after its one run.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted_task, new std::function<void()>(std::move(task)),
                             delete_posted_task);
}

// Returns 64 lowercase hex digits from 32 random bytes, two digits per byte, high nibble first: a
// byte 0xA7 gives "a7".
std::string random_hex_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without a key nothing tells our pages from foreign ones; refuse to run blind.
    std::fprintf(stderr, "fatal: the system's random source is not available\n");
    std::abort();
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  key.reserve(sizeof bytes * 2);
  for (unsigned char b : bytes) {
    key.push_back(digits[b >> 4]);
    key.push_back(digits[b & 15]);
  }
  return key;
}

bool has_url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!g_ascii_isalpha(url[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The reply of one page call, held until the command answers. The WebKit objects may only be
// touched on the main thread, so a slot dropped elsewhere hands its references over there.
struct ReplySlot {
  // Both references are owned and become null once answer has run; the destructor uses that null
  // to tell an unanswered call.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  ReplySlot(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  // An unanswered call still gives the page an error; the posted task takes over both references
  // and releases them on the main thread.
  ~ReplySlot() {
    if (!reply) return;
    auto* r = reply;
    auto* c = context;
    invoke_on_main([r, c] {
      webkit_script_message_reply_return_error_message(r, "the command ended without an answer");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  // Main thread. Answers the page with {ok, value} or {ok, error}. The value is parsed on its
  // own, so no answer text can change the shape of the reply.
  void answer(bool ok, const std::string& json) {
    JSCValue* inner = jsc_value_new_from_json(context, json.c_str());
    // A failed parse may leave a null value, a pending exception or both; the exception is cleared
    // so it does not linger in the context.
    if (!inner || jsc_context_get_exception(context)) {
      jsc_context_clear_exception(context);
      if (inner) g_object_unref(inner);
      ok = false;
      inner = jsc_value_new_string(context, "the command answered with invalid JSON");
    }
    JSCValue* value = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* flag = jsc_value_new_boolean(context, ok);
    jsc_value_object_set_property(value, "ok", flag);
    jsc_value_object_set_property(value, ok ? "value" : "error", inner);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(flag);
    g_object_unref(inner);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
};

// Answers at once; dumping the text through nlohmann::json turns it into a quoted, escaped JSON
// string, so any message text parses in answer.
void answer_error(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  auto slot = std::make_unique<ReplySlot>(reply, context);
  slot->answer(false, nlohmann::json(text).dump());
}

}  // namespace

// Unlike invoke_on_main this always queues, even on the main thread, so the task runs in a later
// loop iteration and never inside the caller's own signal emission.
void post_to_main(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted_task, new std::function<void()>(std::move(task)), delete_posted_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string resolve_page_url(std::string_view url) {
  if (has_url_scheme(url)) return std::string(url);
  std::string out(kPagePrefix);
  if (!url.empty() && url.front() == '/') url.remove_prefix(1);
  out.append(url);
  return out;
}

// Replaces every occurrence of the marker, resuming the search after each one so an inserted key
// is never rescanned; a script without the marker comes back unchanged.
std::string with_invoke_key(std::string_view script, std::string_view key) {
  std::string out;
  out.reserve(script.size());
  std::size_t at = 0;
  while (true) {
    auto next = script.find(kKeyPlaceholder, at);
    if (next == std::string_view::npos) break;
    out.append(script.substr(at, next - at));
    out.append(key);
    at = next + kKeyPlaceholder.size();
  }
  out.append(script.substr(at));
  return out;
}

namespace {

class GtkBackend;

// One record per window, owned by windows_; its raw address is the user data of every signal
// handler connected in build_window, so window_destroyed disconnects them before the record is
// freed.
struct NativeWindow {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool automation = false;        // its view was made so a WebDriver session can take it over
  bool handed_to_driver = false;  // a session drives it
  // The last press on the page, for a drag the page asks for right after it.
  guint32 last_press_time = GDK_CURRENT_TIME;
  // Last known geometry, to tell moves from resizes.
  int x = 0, y = 0, width = 0, height = 0;
  // False until the first configure event, so that event reports both a move and a resize.
  bool geometry_known = false;
};

class GtkBackend final : public Backend {
 public:
  Status init(AppCore& core) override;
  Status create_window(const WindowConfig& config) override;
  Status window_op(const std::string& label, WindowOp op) override;
  void post(std::function<void()> task) override { post_to_main(std::move(task)); }
  // ui_thread_ is the thread that called init, so the answer means something only after init.
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  int run_loop() override;
  void quit(int code) override;
  Expected<std::shared_ptr<TrayBackendHandle>> create_tray(TrayBackendSpec spec) override;
  void message_dialog(MessageDialogSpec spec, std::function<void(bool ok)> done) override;
  void file_dialog(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) override;
  Status open_uri(const std::string& uri) override;

  // ---- callbacks (main thread) ----
  void serve_scheme_request(WebKitURISchemeRequest* request);
  void handle_message(NativeWindow* w, JSCValue* value, WebKitScriptMessageReply* reply);
  bool request_close(NativeWindow* w);
  void window_destroyed(NativeWindow* w);
  void emit(NativeWindow* w, WindowEventKind kind);
  WebKitWebView* automation_view();
  std::string product_name() const {
    const AppDefinition& def = core_->definition;
    return def.package.name.empty() ? def.config.product_name : def.package.name;
  }
  const SemVer& product_version() const { return core_->definition.package.version; }

  NativeWindow* find(const std::string& label);

 private:
  Expected<NativeWindow*> build_window(const WindowConfig& config, bool automation);
  GtkWindow* parent_for(const std::string& label);

  // Set by init; callbacks reach the program's definition, runtime, windows and events through it.
  AppCore* core_ = nullptr;
  std::thread::id ui_thread_;
  WebKitWebContext* context_ = nullptr;
  // Random per process, generated in init; a page call shows it comes from our page script by
  // carrying it.
  std::string key_;
  std::vector<std::string> scripts_;  // page scripts with the key in place
  // Keyed by window label, which stays unique because build_window refuses a duplicate.
  std::map<std::string, std::unique_ptr<NativeWindow>> windows_;
  std::vector<std::shared_ptr<TrayBackendHandle>> trays_;  // kept until the process ends
  // True when started by WebDriver; every window is then built so a session can take it over.
  bool automation_mode_ = false;
  // Set once a session has been given an existing window; later requests get new windows.
  bool main_handed_to_automation_ = false;
  // Numbers the windows made for sessions: automation-1, automation-2 and so on.
  int automation_windows_ = 0;
  // Set by the first quit only; run_loop checks it before entering the loop.
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  bool loop_running_ = false;
};

// ---- GTK and WebKit signal handlers: each guards against exceptions --------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // An exception thrown before the request leaves for the runtime finishes it with the exception's
  // text; any other throw is dropped.
  try {
    static_cast<GtkBackend*>(data)->serve_scheme_request(request);
  } catch (const std::exception& e) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } catch (...) {
  }
}

gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
    w->backend->handle_message(w, value, reply);
  } catch (const std::exception& e) {
    answer_error(reply, jsc_value_get_context(value), e.what());
  } catch (...) {
    answer_error(reply, jsc_value_get_context(value), "the command failed");
  }
  // TRUE stops other handlers for this message; the reply is answered here on failure or later
  // through the command's responder.
  return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
    // TRUE keeps the window; FALSE lets GTK destroy it.
    return w->backend->request_close(w) ? FALSE : TRUE;
  } catch (...) {
    // A listener that throws keeps the window open.
    return TRUE;
  }
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
    w->backend->window_destroyed(w);
  } catch (...) {
  }
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
    w->backend->emit(w, WindowEventKind::Focused);
  } catch (...) {
  }
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
    w->backend->emit(w, WindowEventKind::Unfocused);
  } catch (...) {
  }
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
    // Example: a first event at 10,20 of 800x600 emits Moved and Resized; a later one at 10,20 of
    // 900x600 emits only Resized.
    bool moved = !w->geometry_known || event->x != w->x || event->y != w->y;
    bool resized = !w->geometry_known || event->width != w->width || event->height != w->height;
    w->x = event->x;
    w->y = event->y;
    w->width = event->width;
    w->height = event->height;
    w->geometry_known = true;
    if (moved) w->backend->emit(w, WindowEventKind::Moved);
    if (resized) w->backend->emit(w, WindowEventKind::Resized);
  } catch (...) {
  }
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

gboolean on_view_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (event->button == GDK_BUTTON_PRIMARY) w->last_press_time = event->time;
  return FALSE;  // the page gets the press as well
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
    if (w->handed_to_driver) {
      // The driver closing its browsing context: no listener may keep it.
      gtk_widget_destroy(GTK_WIDGET(w->window));
      return;
    }
    // Otherwise the close goes through the same listeners as the title-bar button and may be
    // refused.
    if (w->backend->request_close(w)) gtk_widget_destroy(GTK_WIDGET(w->window));
  } catch (...) {
  }
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  try {
    // An exception gives the session no view.
    return static_cast<GtkBackend*>(data)->automation_view();
  } catch (...) {
    return nullptr;
  }
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  try {
    // The driver reports these as the browser's name and version.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, backend->product_name().c_str());
    const SemVer& v = backend->product_version();
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
  } catch (...) {
  }
  // Connected outside the try, so a failure while naming the browser does not stop the session
  // from getting views.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), backend);
}

// ---- GtkBackend --------------------------------------------------------------------------------

Status GtkBackend::init(AppCore& core) {
  // The thread calling init becomes the UI thread; every GTK and WebKit call that follows must
  // stay on it.
  core_ = &core;
  ui_thread_ = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    // Example: with DISPLAY unset the text ends "(DISPLAY is not set)"; with ":0" it ends
    // "(DISPLAY is ":0")".
    return make_error(std::string("cannot open a display: no graphical session is available (DISPLAY is ") +
                      (display && *display ? std::string("\"") + display + "\")" : std::string("not set)")));
  }

  const AppDefinition& def = core.definition;
  // Stored page data and cache go in per-program folders under the user's data and cache
  // directories, named by the identifier, else the product name, else "desk".
  std::string folder = def.config.identifier.empty() ? def.config.product_name : def.config.identifier;
  if (folder.empty()) folder = "desk";
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), folder.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), folder.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  // Every window is built on this one context, so all share the page protocol, storage and
  // automation setting.
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  // Every request for the page scheme reaches serve_scheme_request through on_scheme_request.
  webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure and CORS-enabled, but not "local": a local scheme hides response headers from fetch.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

  webkit_web_context_set_automation_allowed(context_, TRUE);
  g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  // WebKitWebDriver starts the program with the address of its inspector server in this
  // variable; a session can only take over views that were made for automation from the start.
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  // An empty variable counts as unset.
  automation_mode_ = inspector && *inspector;

  // Must come before any window is built: build_window injects scripts_, which already carry this
  // key.
  key_ = random_hex_key();
  for (std::string_view script : def.page_scripts) scripts_.push_back(with_invoke_key(script, key_));
  return {};
}

NativeWindow* GtkBackend::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// An empty or unknown label gives no parent.
GtkWindow* GtkBackend::parent_for(const std::string& label) {
  if (label.empty()) return nullptr;
  NativeWindow* w = find(label);
  return w ? w->window : nullptr;
}

Status GtkBackend::create_window(const WindowConfig& config) {
  // In automation mode every view is built for automation, since it cannot be made so later.
  auto built = build_window(config, automation_mode_);
  if (!built) return built.error();
  return {};
}

// Fails before any GTK object exists when init has not run or the label is taken; the record
// enters windows_ only after every signal is connected.
Expected<NativeWindow*> GtkBackend::build_window(const WindowConfig& config, bool automation) {
  if (!context_) return make_error("the GTK backend is not initialised");
  if (find(config.label)) return make_error("a window labelled " + config.label + " already exists");

  auto owned = std::make_unique<NativeWindow>();
  NativeWindow* w = owned.get();
  w->backend = this;
  w->label = config.label;
  w->automation = automation;

  // Each webview gets its own content manager, so a message tells which window sent it.
  w->content = webkit_user_content_manager_new();
  // The scripts, and with them the key, go only into frames of the page protocol's own host, at
  // document start before page code runs.
  static const gchar* const allow_list[] = {"app://localhost/*", nullptr};
  for (const std::string& source : scripts_) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(w->content, "script-message-with-reply-received::desk", G_CALLBACK(on_message_with_reply), w);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler,
                                                                              nullptr)) {
    // The record is freed on return through owned, so its handler must be disconnected first.
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_object_unref(w->content);
    return make_error("cannot register the page message handler");
  }

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         w->content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                         nullptr));
  // The record keeps its own reference, so the handlers can be disconnected after the view.

  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  // Unset options keep WebKit's defaults; devtools is set only when given, to either value.
  if (config.userAgent) webkit_settings_set_user_agent(settings, config.userAgent->c_str());
  if (config.javascriptDisabled) webkit_settings_set_enable_javascript(settings, FALSE);
  if (config.devtools) webkit_settings_set_enable_developer_extras(settings, *config.devtools ? TRUE : FALSE);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(widget);
  gtk_window_set_title(w->window, config.title.c_str());
  gtk_window_set_default_size(w->window, static_cast<int>(config.width), static_cast<int>(config.height));
  if (!config.resizable) {
    // A window that cannot be resized takes its content's request as its size.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(w->window, FALSE);
  }
  // A missing minimum counts as 0 and a missing maximum as G_MAXSHORT: minWidth 400 alone gives a
  // minimum of 400x0.
  if (config.minWidth || config.minHeight || config.maxWidth || config.maxHeight) {
    GdkGeometry geometry{};
    int hints = 0;
    if (config.minWidth || config.minHeight) {
      geometry.min_width = static_cast<int>(config.minWidth.value_or(0));
      geometry.min_height = static_cast<int>(config.minHeight.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.maxWidth || config.maxHeight) {
      geometry.max_width = static_cast<int>(config.maxWidth.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<int>(config.maxHeight.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w->window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  // Centring wins over x and y, and a position needs both.
  if (config.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  else if (config.x && config.y) gtk_window_move(w->window, static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (!config.decorations) gtk_window_set_decorated(w->window, FALSE);
  if (!config.closable) gtk_window_set_deletable(w->window, FALSE);
  if (config.alwaysOnTop) gtk_window_set_keep_above(w->window, TRUE);
  if (config.alwaysOnBottom) gtk_window_set_keep_below(w->window, TRUE);
  if (config.visibleOnAllWorkspaces) gtk_window_stick(w->window);
  if (config.skipTaskbar) {
    gtk_window_set_skip_taskbar_hint(w->window, TRUE);
    gtk_window_set_skip_pager_hint(w->window, TRUE);
  }
  if (!config.focusable) gtk_window_set_accept_focus(w->window, FALSE);
  if (!config.focus) gtk_window_set_focus_on_map(w->window, FALSE);
  if (config.parent) {
    if (GtkWindow* parent = parent_for(*config.parent)) gtk_window_set_transient_for(w->window, parent);
  }
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    // Without an RGBA visual the window stays opaque, though the view's background is still
    // cleared.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (config.backgroundColor) {
    const Color& c = *config.backgroundColor;
    // Components run 0 to 255: 255 gives 1.0 and 128 about 0.502.
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(w->view, &rgba);
  }
  if (config.maximized) gtk_window_maximize(w->window);
  if (config.fullscreen) gtk_window_fullscreen(w->window);

  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), w);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_view_press), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);

  // From here find sees the window, so a parent lookup or page call made while the page loads
  // finds it.
  windows_.emplace(config.label, std::move(owned));

  // The page loads whether or not the window is shown.
  std::string url = resolve_page_url(config.url);
  webkit_web_view_load_uri(w->view, url.c_str());
  if (config.visible) {
    gtk_widget_show(widget);
    // A window shown without focus or focus permission is not raised.
    if (config.focus && config.focusable) gtk_window_present(w->window);
  }
  return w;
}

void GtkBackend::emit(NativeWindow* w, WindowEventKind kind) {
  // Events before init are dropped; for these events the listeners' refusal flag is ignored.
  if (!core_) return;
  (void)core_->emit_window_event(w->label, kind);
}

bool GtkBackend::request_close(NativeWindow* w) {
  // True when the window may go: no listener refused.
  return !core_->emit_window_event(w->label, WindowEventKind::CloseRequested);
}

// Runs from the window's "destroy" signal, also when window_op closes it.
void GtkBackend::window_destroyed(NativeWindow* w) {
  std::string label = w->label;
  auto it = windows_.find(label);
  // Only the record that owns the label is removed, so a stale record never erases a newer window
  // of the same name.
  if (it == windows_.end() || it->second.get() != w) return;
  auto owned = std::move(it->second);
  // Erased before Destroyed is emitted, so listeners no longer find the window by label.
  windows_.erase(it);
  // The content manager and the view may outlive this record by a moment.
  g_signal_handlers_disconnect_by_data(owned->content, owned.get());
  g_signal_handlers_disconnect_by_data(owned->view, owned.get());
  g_signal_handlers_disconnect_by_data(owned->window, owned.get());
  // Releases the content manager reference taken in build_window.
  g_object_unref(owned->content);
  if (core_) (void)core_->emit_window_event(label, WindowEventKind::Destroyed);
}

Status GtkBackend::window_op(const std::string& label, WindowOp op) {
  // Unknown labels fail with an error; otherwise every operation acts on the GTK window and
  // returns an empty status.
  NativeWindow* w = find(label);
  if (!w) return make_error("window not found: " + label);
  GtkWindow* win = w->window;
  switch (op) {
    case WindowOp::Show:
      gtk_widget_show(GTK_WIDGET(win));
      gtk_window_present(win);
      break;
    case WindowOp::Hide:
      gtk_widget_hide(GTK_WIDGET(win));
      break;
    case WindowOp::Close:
      gtk_widget_destroy(GTK_WIDGET(win));  // `w` is gone after this
      break;
    case WindowOp::SetFocus:
      // Focusing a hidden window does not show it.
      if (gtk_widget_get_visible(GTK_WIDGET(win))) gtk_window_present(win);
      break;
    case WindowOp::Minimize:
      gtk_window_iconify(win);
      break;
    case WindowOp::Maximize:
      gtk_window_maximize(win);
      break;
    case WindowOp::Unmaximize:
      gtk_window_unmaximize(win);
      break;
    case WindowOp::ToggleMaximize:
      if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
      else gtk_window_maximize(win);
      break;
    case WindowOp::StartDragging: {
      // The page's press reaches us as a message after the event, so the pointer's position now
      // and the press's time (when known) start the move.
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      guint32 time = gtk_get_current_event_time();
      // A page message arrives outside any GDK event, so the time of the last primary press on the
      // view stands in.
      if (time == GDK_CURRENT_TIME) time = w->last_press_time;
      gtk_window_begin_move_drag(win, GDK_BUTTON_PRIMARY, x, y, time);
      break;
    }
  }
  return {};
}

int GtkBackend::run_loop() {
  // A quit asked for before the loop starts returns its code without entering gtk_main.
  if (quit_requested_) return exit_code_;
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  return exit_code_;
}

void GtkBackend::quit(int code) {
  bool expected = false;
  // Later calls still post a quit but keep the first code.
  if (quit_requested_.compare_exchange_strong(expected, true)) exit_code_ = code;
  // Posted, so a quit asked for before the loop runs (or from another thread) ends it cleanly.
  post_to_main([this] {
    // With no loop running there is nothing to end; run_loop's check then covers the quit.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// ---- the page protocol -------------------------------------------------------------------------

void GtkBackend::serve_scheme_request(WebKitURISchemeRequest* request) {
  // Without an asset provider every request fails at once as not found.
  const AssetProvider* assets = core_ ? core_->definition.assets.get() : nullptr;
  if (!assets) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the program has no pages");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Keeps the request alive on the runtime's thread until the posted task finishes it and drops
  // this reference.
  g_object_ref(request);
  // Decoding the stored file is the runtime's work; the answer is given on the main thread.
  auto keep = core_->shared_from_this();
  // keep holds the core, and with it the definition that owns assets, until the answer is posted.
  core_->runtime->spawn([keep = std::move(keep), assets, uri = std::move(uri), request]() mutable {
    auto result = std::make_shared<PageResponse>();
    std::string failure;
    try {
      *result = serve_page_request(*assets, uri);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "the page could not be served";
    }
    post_to_main([keep = std::move(keep), result, failure = std::move(failure), request]() mutable {
      if (!failure.empty()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, failure.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_object_unref(request);
        return;
      }
      // The body moves to the heap and GBytes frees it with its last reference, so the bytes are
      // never copied.
      auto* body = new std::vector<std::uint8_t>(std::move(result->body));
      GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                 [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                                 body);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(result->status), nullptr);
      // Setting the headers replaces all of them, the content type included.
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : result->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Compared case-insensitively, so "content-type" also sets the response's content type.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
          webkit_uri_scheme_response_set_content_type(response, value.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    });
  });
}

// ---- page calls ----------------------------------------------------------------------------------

void GtkBackend::handle_message(NativeWindow* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Every failure is answered as an error through the reply; a malformed message never reaches
  // dispatch.
  JSCContext* context = jsc_value_get_context(value);
  gchar* raw = jsc_value_to_json(value, 0);
  // Parsing without exceptions turns bad JSON into a discarded value, which fails the object test
  // below.
  nlohmann::json message = nlohmann::json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer_error(reply, context, "invalid command message: it needs a command name");
    return;
  }
  // Example: {"cmd":"x"} and {"cmd":"x","args":null} both get {} as args; {"cmd":"x","args":[1]}
  // is refused.
  nlohmann::json args = message.value("args", nlohmann::json::object());
  if (args.is_null()) args = nlohmann::json::object();
  if (!args.is_object()) {
    answer_error(reply, context, "invalid command message: the arguments must be an object");
    return;
  }

  // Our own page is one served by the page protocol whose script knows the key; the handler is
  // visible to every frame, so a foreign frame inside our page shows our address but no key.
  const char* page = webkit_web_view_get_uri(w->view);
  std::string url = page ? page : "";
  bool key_ok = false;
  if (auto it = message.find("key"); it != message.end() && it->is_string()) {
    const std::string& key = it->get_ref<const std::string&>();
    // The length test comes first because CRYPTO_memcmp compares a fixed count of bytes, taking
    // the same time however many of them match.
    key_ok = key.size() == key_.size() && CRYPTO_memcmp(key.data(), key_.data(), key_.size()) == 0;
  }
  CallOrigin origin;
  origin.local = key_ok && url.starts_with(kPagePrefix);
  origin.url = url;

  auto slot = std::make_shared<ReplySlot>(reply, context);
  Invocation call;
  call.name = message["cmd"].get<std::string>();
  call.args = std::move(args);
  call.window_label = w->label;
  // One view per window, so both labels are the window's.
  call.webview_label = w->label;
  call.origin = std::move(origin);
  // The responder may be called on any thread.
  call.responder = std::make_shared<Responder>([slot](bool ok, std::string json) mutable {
    // The slot may only be touched on the main thread; hand over this last reference.
    auto held = std::move(slot);
    invoke_on_main([held, ok, json = std::move(json)] { held->answer(ok, json); });
  });
  // The page is answered later through the responder; if the responder is dropped unanswered, the
  // slot's destructor sends the page an error.
  core_->app().dispatch(std::move(call));
}

// ---- automation ----------------------------------------------------------------------------------

WebKitWebView* GtkBackend::automation_view() {
  // The first browsing context a session asks for is the program's main window, so a driver
  // sees the real page; later ones get windows of their own.
  if (!main_handed_to_automation_) {
    // Prefers the window labelled "main", else the first label in sorted order, and only a view
    // built for automation.
    NativeWindow* w = find("main");
    if (!w && !windows_.empty()) w = windows_.begin()->second.get();
    if (w && webkit_web_view_is_controlled_by_automation(w->view)) {
      main_handed_to_automation_ = true;
      w->handed_to_driver = true;
      gtk_widget_show(GTK_WIDGET(w->window));
      gtk_window_present(w->window);
      return w->view;
    }
  }
  WindowConfig config;
  config.label = "automation-" + std::to_string(++automation_windows_);
  config.url = "about:blank";
  auto built = build_window(config, true);
  // A window that cannot be built gives the session no view.
  if (!built) return nullptr;
  built.value()->handed_to_driver = true;
  // Tells the core about the window, which was built here rather than through create_window.
  core_->add_window(config.label);
  return built.value()->view;
}

// ---- tray, dialogs, addresses --------------------------------------------------------------------

Expected<std::shared_ptr<TrayBackendHandle>> GtkBackend::create_tray(TrayBackendSpec spec) {
  // The tray id is the identifier, else the product name; its title is the product name, else the
  // id.
  const AppConfig& config = core_->definition.config;
  std::string id = config.identifier.empty() ? config.product_name : config.identifier;
  std::string title = config.product_name.empty() ? id : config.product_name;
  auto handle = create_tray_icon(std::move(spec), id, title);
  if (!handle) return handle.error();
  // Kept in trays_ so the icon lives until the process ends, whatever the caller does with its
  // copy.
  trays_.push_back(handle.value());
  return handle;
}

// Holds the callback until the box answers; the response handler empties it, so the destroy notify
// calls it only when no answer came.
struct MessageDialogState {
  std::function<void(bool)> done;
};

// Always builds on the main thread, re-posting itself otherwise; the callback runs once, true only
// for OK.
void GtkBackend::message_dialog(MessageDialogSpec spec, std::function<void(bool ok)> done) {
  if (!on_ui_thread()) {
    post([this, spec = std::move(spec), done = std::move(done)]() mutable {
      message_dialog(std::move(spec), std::move(done));
    });
    return;
  }
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (spec.kind == "warning") type = GTK_MESSAGE_WARNING;
  else if (spec.kind == "error") type = GTK_MESSAGE_ERROR;
  // An empty or unknown label leaves the box unparented and not tied to any window's lifetime.
  GtkWindow* parent = parent_for(spec.parent_label);
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0), type,
                                             spec.ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title ? spec.title->c_str() : "");
  auto* state = new MessageDialogState{std::move(done)};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* s = static_cast<MessageDialogState*>(data);
        auto done = std::move(s->done);
        // A moved-from std::function need not be empty; clearing it stops the destroy notify from
        // answering false as well.
        s->done = nullptr;
        // This releases the closure, so the destroy notify frees the state here; only the local
        // callback is used afterwards.
        gtk_widget_destroy(GTK_WIDGET(d));
        try {
          if (done) done(response == GTK_RESPONSE_OK);
        } catch (...) {
        }
      }),
      state,
      +[](gpointer data, GClosure*) {
        // A box destroyed without an answer (its parent went away) still settles the call.
        auto* s = static_cast<MessageDialogState*>(data);
        try {
          if (s->done) s->done(false);
        } catch (...) {
        }
        delete s;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

struct FileDialogState {
  std::function<void(std::optional<std::string>)> done;
};

// Main thread only, re-posting itself otherwise; the callback gets a path on accept, else
// std::nullopt.
void GtkBackend::file_dialog(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
  if (!on_ui_thread()) {
    post([this, spec = std::move(spec), done = std::move(done)]() mutable {
      file_dialog(std::move(spec), std::move(done));
    });
    return;
  }
  GtkFileChooserAction action = spec.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* default_title = spec.save ? "Save File" : spec.directory ? "Select Folder" : "Open File";
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(spec.title ? spec.title->c_str() : default_title, parent_for(spec.parent_label),
                                  action, spec.save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (spec.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Example: "/home/u/notes.txt", not a folder, opens in /home/u; a save suggests notes.txt, an
  // open preselects it.
  if (spec.default_path && !spec.default_path->empty()) {
    const std::string& path = *spec.default_path;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else {
      gchar* dir = g_path_get_dirname(path.c_str());
      gchar* base = g_path_get_basename(path.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      if (spec.save) gtk_file_chooser_set_current_name(chooser, base);
      else gtk_file_chooser_set_filename(chooser, path.c_str());
      g_free(dir);
      g_free(base);
    }
  }
  for (const FileDialogFilter& f : spec.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // "png" becomes "*.png"; "*" stays "*", matching every file.
      std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  auto* state = new FileDialogState{std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* s = static_cast<FileDialogState*>(data);
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         chosen = file;
                         g_free(file);
                       }
                     }
                     // Moved out before the state is deleted so it can still run.
                     auto finish = std::move(s->done);
                     delete s;
                     // Not inside its own signal emission.
                     post_to_main([d] { g_object_unref(d); });
                     try {
                       if (finish) finish(std::move(chosen));
                     } catch (...) {
                     }
                   }),
                   state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

Status GtkBackend::open_uri(const std::string& uri) {
  GError* error = nullptr;
  // On failure the message names the address and GLib's reason, or a fallback when GLib gives
  // none.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no program opens " + uri;
    if (error) g_error_free(error);
    return make_error("cannot open " + uri + ": " + text);
  }
  return {};
}

}  // namespace

// Returns null when the backend is not the GTK one or the label is unknown.
GtkWindow* find_native_window(Backend& backend, const std::string& label) {
  auto* gtk = dynamic_cast<GtkBackend*>(&backend);
  NativeWindow* w = gtk ? gtk->find(label) : nullptr;
  return w ? w->window : nullptr;
}

GtkWidget* find_native_view(Backend& backend, const std::string& label) {
  auto* gtk = dynamic_cast<GtkBackend*>(&backend);
  NativeWindow* w = gtk ? gtk->find(label) : nullptr;
  return w ? GTK_WIDGET(w->view) : nullptr;
}

}  // namespace gtk

// create_window on this backend fails until init has run.
std::shared_ptr<Backend> make_default_backend() { return std::make_shared<gtk::GtkBackend>(); }

}  // namespace desk
