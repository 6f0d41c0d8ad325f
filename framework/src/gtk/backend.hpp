#pragma once
// Internal pieces of the GTK backend shared between its files: the backend itself
// (backend.cpp), its windows (windows.cpp), page calls (page_calls.cpp), page protocol
// (page_protocol.cpp), WebDriver automation (automation.cpp), dialogs (dialogs.cpp) and tray
// icons (tray.cpp). Only src/gtk includes GTK.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desk/backend.hpp"
#include "desk/tray.hpp"

namespace desk::gtk {

inline constexpr std::string_view kPagePrefix = "app://localhost/";

// Runs `task` on the GTK main thread from an idle source, never synchronously, so a task posted
// from inside a callback runs after that callback has returned. Any thread.
void post_to_main(std::function<void()> task);
// Runs `task` on the main thread: at once when already there, else from an idle source.
void invoke_on_main(std::function<void()> task);

// Builds a tray icon: a StatusNotifierItem with an exported menu where a StatusNotifierWatcher
// owns its name on the session bus, else an XEmbed status icon. `app_id` and `app_title` name
// the item for the hosts. Main thread.
Expected<std::shared_ptr<TrayBackendHandle>> create_tray_icon(TrayBackendSpec spec, const std::string& app_id,
                                                              const std::string& app_title);

// Writes out what the trays' bus connections still hold queued, such as the menu's answer to
// the very click that ended the loop: the process may end right after. Main thread.
void flush_tray_messages(const std::vector<std::shared_ptr<TrayBackendHandle>>& trays);

// The page address a window's `url` opens: an absolute address as it is, a relative one
// against the page origin ("index.html" and "/index.html" give "app://localhost/index.html").
std::string resolve_page_url(std::string_view url);

// The source of a page script as injected: every placeholder of the invocation key replaced.
std::string with_invoke_key(std::string_view script, std::string_view key);

// Answers a request of one of our schemes with a status, headers (a "Content-Type" among them
// becomes the response's content type) and a body. Main thread.
void answer_scheme_request(WebKitURISchemeRequest* request, guint status,
                           const std::vector<std::pair<std::string, std::string>>& headers, GBytes* body);

class GtkBackend;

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
  bool geometry_known = false;
};

class GtkBackend final : public Backend {
 public:
  Status init(BackendHost& host) override;
  Status create_window(const WindowConfig& config) override;
  Status window_op(const std::string& label, WindowOp op) override;
  void post(std::function<void()> task) override { post_to_main(std::move(task)); }
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  int run_loop() override;
  void quit(int code) override;
  Expected<std::shared_ptr<TrayBackendHandle>> create_tray(TrayBackendSpec spec) override;
  void message_dialog(MessageDialogSpec spec, std::function<void(bool ok)> done) override;
  void file_dialog(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) override;
  Status open_uri(const std::string& uri) override;

  // ---- callbacks (main thread) ----
  void serve_scheme_request(WebKitURISchemeRequest* request);
  void handle_call(WebKitURISchemeRequest* request);
  bool request_close(NativeWindow* w);
  void window_destroyed(NativeWindow* w);
  void emit(NativeWindow* w, WindowEventKind kind);
  WebKitWebView* automation_view();
  std::string product_name() const {
    const AppDefinition& def = host_->app_definition();
    return def.package.name.empty() ? def.config.product_name : def.package.name;
  }
  const SemVer& product_version() const { return host_->app_definition().package.version; }

  NativeWindow* find(const std::string& label);

 private:
  // Each part of the backend sets itself up in its own file.
  void install_page_protocol();                                                       // page_protocol.cpp
  void install_page_calls();                                                          // page_calls.cpp
  Status connect_page_calls(NativeWindow* w);                                         // page_calls.cpp
  void install_automation();                                                          // automation.cpp
  Expected<NativeWindow*> build_window(const WindowConfig& config, bool automation);  // windows.cpp
  GtkWindow* parent_for(const std::string& label);

  BackendHost* host_ = nullptr;
  std::thread::id ui_thread_;
  WebKitWebContext* context_ = nullptr;
  std::string key_;
  std::vector<std::string> scripts_;  // page scripts with the key in place
  std::map<std::string, std::unique_ptr<NativeWindow>> windows_;
  std::vector<std::shared_ptr<TrayBackendHandle>> trays_;  // kept until the process ends
  bool automation_mode_ = false;
  bool main_handed_to_automation_ = false;
  int automation_windows_ = 0;
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  bool loop_running_ = false;
};

// The native window and webview of a window the GTK backend built, or null; for the real-window
// tests, which check what the platform made of a definition.
GtkWindow* find_native_window(Backend& backend, const std::string& label);
GtkWidget* find_native_view(Backend& backend, const std::string& label);

}  // namespace desk::gtk
