// WebDriver automation of the real windows: WebKitWebDriver starts the program with the address
// of its inspector server, and a session takes over the main window's view, or new windows.
#include <cstdlib>

#include "backend.hpp"

namespace desk::gtk {
namespace {

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  try {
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
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), backend);
}

}  // namespace

void GtkBackend::install_automation() {
  webkit_web_context_set_automation_allowed(context_, TRUE);
  g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  // WebKitWebDriver starts the program with the address of its inspector server in this
  // variable; a session can only take over views that were made for automation from the start.
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  automation_mode_ = inspector && *inspector;
}

WebKitWebView* GtkBackend::automation_view() {
  // The first browsing context a session asks for is the program's main window, so a driver
  // sees the real page; later ones get windows of their own.
  if (!main_handed_to_automation_) {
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
  if (!built) return nullptr;
  built.value()->handed_to_driver = true;
  host_->add_window(config.label);
  return built.value()->view;
}

}  // namespace desk::gtk
