// The GTK backend: GTK 3 windows with one WebKitGTK webview each, set up here and run by the GTK
// main loop; its parts live in the files named in backend.hpp.
#include "backend.hpp"

#include <glib/gstdio.h>

#include <cstdlib>

#include "desk/gtk.hpp"

namespace desk {
namespace gtk {

namespace {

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

}  // namespace

void invoke_on_main(std::function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted_task,
                             new std::function<void()>(std::move(task)), delete_posted_task);
}

void post_to_main(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted_task, new std::function<void()>(std::move(task)),
                        delete_posted_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

Status GtkBackend::init(BackendHost& host) {
  host_ = &host;
  ui_thread_ = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return make_error(std::string("cannot open a display: no graphical session is available (DISPLAY is ") +
                      (display && *display ? std::string("\"") + display + "\")" : std::string("not set)")));
  }

  const AppDefinition& def = host.app_definition();
  std::string folder = def.config.identifier.empty() ? def.config.product_name : def.config.identifier;
  if (folder.empty()) folder = "desk";
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), folder.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), folder.c_str(), nullptr);
  // The page's storage (local storage, IndexedDB, cookies) and its cache are the user's alone:
  // made 0700 before WebKit makes them with its own wider mode, and narrowed when an earlier
  // build left them wider.
  for (const gchar* dir : {data_dir, cache_dir}) {
    g_mkdir_with_parents(dir, 0700);
    g_chmod(dir, 0700);
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The pages come from the program's own asset store, in process, and no page navigates away:
  // a resource that no page uses any more is dropped at once instead of being kept in the web
  // process's memory cache (with its decoded pixels, for a picture), and no page is kept for
  // going back to.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  install_page_protocol();
  install_automation();
  install_page_calls();
  return {};
}

NativeWindow* GtkBackend::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkWindow* GtkBackend::parent_for(const std::string& label) {
  if (label.empty()) return nullptr;
  NativeWindow* w = find(label);
  return w ? w->window : nullptr;
}

int GtkBackend::run_loop() {
  if (quit_requested_) return exit_code_;
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  flush_tray_messages(trays_);
  return exit_code_;
}

void GtkBackend::quit(int code) {
  bool expected = false;
  if (quit_requested_.compare_exchange_strong(expected, true)) exit_code_ = code;
  // Posted, so a quit asked for before the loop runs (or from another thread) ends it cleanly.
  post_to_main([this] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

Expected<std::shared_ptr<TrayBackendHandle>> GtkBackend::create_tray(TrayBackendSpec spec) {
  const AppConfig& config = host_->app_definition().config;
  std::string id = config.identifier.empty() ? config.product_name : config.identifier;
  std::string title = config.product_name.empty() ? id : config.product_name;
  auto handle = create_tray_icon(std::move(spec), id, title);
  if (!handle) return handle.error();
  trays_.push_back(handle.value());
  return handle;
}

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

std::shared_ptr<Backend> make_backend() { return std::make_shared<GtkBackend>(); }

}  // namespace gtk
}  // namespace desk
