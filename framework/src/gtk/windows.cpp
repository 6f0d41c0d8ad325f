// The windows: one GTK window with one webview each, built from its configuration, the
// operations on it, and its events to the listeners.
#include "backend.hpp"

namespace desk::gtk {
namespace {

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

// Runs when the window manager asks to close the window, and leaves the decision to the backend's
// listeners. If anything throws, the window is kept rather than lost.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
    // TRUE keeps the window; FALSE lets GTK destroy it.
    return w->backend->request_close(w) ? FALSE : TRUE;
  } catch (...) {
    return TRUE;
  }
}

// This is the last signal for the window, and the backend drops its record here. Exceptions are
// swallowed so that none propagates into GTK's C signal emission.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
    w->backend->window_destroyed(w);
  } catch (...) {
  }
}

// Returning FALSE lets GTK's own focus handling run as well.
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

// Compares the new geometry with the last one stored. The first event, before geometry_known is
// set, reports both Moved and Resized. For example, 10,10 800x600 followed by 10,10 1024x600 emits
// only Resized. The fields are stored before emitting, so listeners that read the window see the
// new values.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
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
  return FALSE;
}

// Stores the time of the last primary press on the view. StartDragging uses it when no event is
// being handled.
gboolean on_view_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (event->button == GDK_BUTTON_PRIMARY) w->last_press_time = event->time;
  return FALSE;  // the page gets the press as well
}

// The view asks to close, either from the page or from the automation driver. A window handed to
// the driver is destroyed without asking anyone. Any other window goes through the same listener
// veto as delete-event.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  try {
    if (w->handed_to_driver) {
      // The driver closing its browsing context: no listener may keep it.
      gtk_widget_destroy(GTK_WIDGET(w->window));
      return;
    }
    if (w->backend->request_close(w)) gtk_widget_destroy(GTK_WIDGET(w->window));
  } catch (...) {
  }
}

}  // namespace

// URLs with a scheme pass through unchanged. Anything else is appended to kPagePrefix after
// dropping one leading slash, so "/index.html" and "index.html" both become kPagePrefix +
// "index.html", while "//x" keeps one slash.
std::string resolve_page_url(std::string_view url) {
  if (has_url_scheme(url)) return std::string(url);
  std::string out(kPagePrefix);
  if (!url.empty() && url.front() == '/') url.remove_prefix(1);
  out.append(url);
  return out;
}

// Builds the window in the backend's own automation mode and returns only success or the error.
Status GtkBackend::create_window(const WindowConfig& config) {
  auto built = build_window(config, automation_mode_);
  if (!built) return built.error();
  return {};
}

// Fails before building anything when the backend has no context or the label is taken. The record
// is held by a unique_ptr until it is placed in windows_, so any early return frees it.
Expected<NativeWindow*> GtkBackend::build_window(const WindowConfig& config, bool automation) {
  if (!context_) return make_error("the GTK backend is not initialised");
  if (find(config.label)) return make_error("a window labelled " + config.label + " already exists");

  auto owned = std::make_unique<NativeWindow>();
  NativeWindow* w = owned.get();
  w->backend = this;
  w->label = config.label;
  w->automation = automation;

  // This must come before the view is created, because the view is built with w->content as its
  // user-content-manager.
  if (auto st = connect_page_calls(w); !st) return st.error();

  // Every later window's view is related to the first one still open, so that all of them share
  // one web process: a view of its own costs a process of some 170 MiB and its start-up.
  WebKitWebView* related = nullptr;
  // Only a view of the same automation mode can be related, so automated and ordinary views never
  // share. The first match in windows_ order is used.
  for (const auto& [label, other] : windows_) {
    if (other->view && other->automation == automation) {
      related = other->view;
      break;
    }
  }
  if (related) {
    // Settings of its own: a related view would otherwise take (and change) the other's.
    WebKitSettings* own = webkit_settings_new();
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", own,
                                           "user-content-manager", w->content, "is-controlled-by-automation",
                                           automation ? TRUE : FALSE, nullptr));
    // The view holds the settings through its property, so the reference from webkit_settings_new
    // is released.
    g_object_unref(own);
  } else {
    // The first view of its mode is tied directly to the backend's web context.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", w->content, "is-controlled-by-automation",
                                           automation ? TRUE : FALSE, nullptr));
  }
  // The record keeps its own reference, so the handlers can be disconnected after the view.

  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  // Each option only acts when set. javascriptDisabled can only turn scripts off, while devtools,
  // when given, sets the flag either way.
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
  // A missing minimum side defaults to 0 and a missing maximum side to G_MAXSHORT. For example,
  // maxWidth 800 alone gives a maximum of 800 x G_MAXSHORT.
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
  // Centering takes precedence over an explicit position. A position is applied only when both x
  // and y are given.
  if (config.center)
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  else if (config.x && config.y)
    gtk_window_move(w->window, static_cast<int>(*config.x), static_cast<int>(*config.y));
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
    // If parent_for finds no window, the new window is created without a parent.
    if (GtkWindow* parent = parent_for(*config.parent)) gtk_window_set_transient_for(w->window, parent);
  }
  // Transparency takes precedence over backgroundColor. The RGBA visual is used when the screen
  // offers one, and app-paintable stops GTK painting its default background behind the clear view.
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  } else if (config.backgroundColor) {
    const Color& c = *config.backgroundColor;
    // Channels run 0 to 255 and are scaled to 0 to 1. For example, a=255 gives 1.0 and a=128 gives
    // about 0.502.
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(w->view, &rgba);
  }
  if (config.maximized) gtk_window_maximize(w->window);
  if (config.fullscreen) gtk_window_fullscreen(w->window);

  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  // Each handler gets the raw record pointer. This holds because the record stays in windows_
  // until window_destroyed disconnects the handlers.
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), w);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_view_press), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);

  // The record is inserted only after all setup, so find() never sees a half-built window.
  windows_.emplace(config.label, std::move(owned));

  // The page loads whether or not the window is shown.
  std::string url = resolve_page_url(config.url);
  webkit_web_view_load_uri(w->view, url.c_str());
  if (config.visible) {
    gtk_widget_show(widget);
    // The window is presented only when it should take focus and is able to accept it.
    if (config.focus && config.focusable) gtk_window_present(w->window);
  }
  return w;
}

// Does nothing without a host. The refusal result is ignored, since only close requests can be
// refused.
void GtkBackend::emit(NativeWindow* w, WindowEventKind kind) {
  if (!host_) return;
  (void)host_->emit_window_event(w->label, kind);
}

bool GtkBackend::request_close(NativeWindow* w) {
  // True when the window may go: no listener refused.
  return !host_->emit_window_event(w->label, WindowEventKind::CloseRequested);
}

// Removes the record only if the entry under this label is this very record, so a newer window
// that reuses the label is left alone. The record is freed when owned leaves scope, after
// Destroyed is emitted, so listeners no longer find the window.
void GtkBackend::window_destroyed(NativeWindow* w) {
  std::string label = w->label;
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.get() != w) return;
  auto owned = std::move(it->second);
  windows_.erase(it);
  // The content manager and the view may outlive this record by a moment.
  g_signal_handlers_disconnect_by_data(owned->content, owned.get());
  g_signal_handlers_disconnect_by_data(owned->view, owned.get());
  g_signal_handlers_disconnect_by_data(owned->window, owned.get());
  // Releases the record's reference to the content manager.
  g_object_unref(owned->content);
  if (host_) (void)host_->emit_window_event(label, WindowEventKind::Destroyed);
}

// An unknown label is an error. Each operation maps to GTK calls on the window.
Status GtkBackend::window_op(const std::string& label, WindowOp op) {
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
    // Destroying the window runs on_destroy and then window_destroyed synchronously.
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
      // Reads the current state, so two toggles bring the window back to where it was.
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
      break;
    case WindowOp::StartDragging: {
      // The page's press reaches us as a message after the event, so the pointer's position now
      // and the press's time (when known) start the move.
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      // With no pointer device, the move starts from 0,0.
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      guint32 time = gtk_get_current_event_time();
      // GDK_CURRENT_TIME means no event is being handled. In that case the time of the view's last
      // primary press is used.
      if (time == GDK_CURRENT_TIME) time = w->last_press_time;
      gtk_window_begin_move_drag(win, GDK_BUTTON_PRIMARY, x, y, time);
      break;
    }
  }
  return {};
}

}  // namespace desk::gtk
