#pragma once
// Internal pieces of the GTK backend shared between its files. Only src/gtk includes GTK.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "desk/backend.hpp"
#include "desk/tray.hpp"

namespace desk::gtk {

// Runs `task` on the GTK main thread from an idle source, never synchronously, so a task posted
// from inside a callback runs after that callback has returned. Any thread.
void post_to_main(std::function<void()> task);

// Builds a tray icon: a StatusNotifierItem with an exported menu where a StatusNotifierWatcher
// owns its name on the session bus, else an XEmbed status icon. `app_id` and `app_title` name
// the item for the hosts. Main thread.
Expected<std::shared_ptr<TrayBackendHandle>> create_tray_icon(TrayBackendSpec spec, const std::string& app_id,
                                                              const std::string& app_title);

// The page address a window's `url` opens: an absolute address as it is, a relative one
// against the page origin ("index.html" and "/index.html" give "app://localhost/index.html").
std::string resolve_page_url(std::string_view url);

// The source of a page script as injected: every placeholder of the invocation key replaced.
std::string with_invoke_key(std::string_view script, std::string_view key);

// The native window and webview of a window the GTK backend built, or null; for the real-window
// tests, which check what the platform made of a definition.
GtkWindow* find_native_window(Backend& backend, const std::string& label);
GtkWidget* find_native_view(Backend& backend, const std::string& label);

}  // namespace desk::gtk
