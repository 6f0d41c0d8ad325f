// Tray icons: a StatusNotifierItem on the session bus with its menu exported through dbusmenu,
// or, where no StatusNotifierWatcher runs, an XEmbed status icon with a GTK menu.
#include <unistd.h>

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cstring>
#include <exception>

#include "backend.hpp"

namespace desk::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

bool valid_icon(const std::optional<Image>& icon) {
  return icon && icon->width > 0 && icon->height > 0 &&
         icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4;
}

void deliver_click(const TrayBackendSpec& spec, MouseButton button, ButtonState state,
                   TrayIconEvent::Kind kind = TrayIconEvent::Kind::Click) {
  if (!spec.on_icon_event) return;
  TrayIconEvent event;
  event.kind = kind;
  event.button = button;
  event.state = state;
  try {
    spec.on_icon_event(event);
  } catch (...) {
    // A handler's failure must not unwind into GLib.
  }
}

void deliver_menu(const TrayBackendSpec& spec, const std::string& id) {
  if (!spec.on_menu_event) return;
  try {
    spec.on_menu_event(MenuEvent{id});
  } catch (...) {
  }
}

// A press and a release: a host's activation stands for a whole click.
void deliver_full_click(const TrayBackendSpec& spec, MouseButton button) {
  deliver_click(spec, button, ButtonState::Down);
  deliver_click(spec, button, ButtonState::Up);
}

// ---- StatusNotifierItem ---------------------------------------------------------------------------

class NotifierItem final : public TrayBackendHandle {
 public:
  NotifierItem(TrayBackendSpec spec, std::string id, std::string title)
      : spec_(std::move(spec)), id_(std::move(id)), title_(std::move(title)) {}
  ~NotifierItem() override;

  Status start(int serial);
  void flush() {
    if (bus_) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer data);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
  static void on_menu_activated(DbusmenuMenuitem* item, guint timestamp, gpointer data);

  Status register_with_watcher();
  GVariant* icon_pixmap() const;

  TrayBackendSpec spec_;
  std::string id_, title_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  bool watcher_seen_ = false;
  std::string bus_name_, item_path_, menu_path_;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
};

NotifierItem::~NotifierItem() {
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (menu_server_) g_object_unref(menu_server_);
  if (menu_root_) g_object_unref(menu_root_);
  if (bus_ && object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (bus_ && !bus_name_.empty()) {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", bus_name_.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  if (node_) g_dbus_node_info_unref(node_);
  if (bus_) g_object_unref(bus_);
}

Status NotifierItem::start(int serial) {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return make_error("no session bus: " + text);
  }

  GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean has_watcher = FALSE;
  if (owned) {
    g_variant_get(owned, "(b)", &has_watcher);
    g_variant_unref(owned);
  }
  if (!has_watcher) return make_error("no StatusNotifierWatcher on the session bus");

  // One connection holds every item of the process, so each gets its own paths.
  item_path_ = serial == 1 ? "/StatusNotifierItem" : "/StatusNotifierItem/" + std::to_string(serial);
  menu_path_ = serial == 1 ? "/MenuBar" : "/MenuBar/" + std::to_string(serial);

  node_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (!node_) {
    std::string text = error ? error->message : "bad interface description";
    if (error) g_error_free(error);
    return make_error(text);
  }
  static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {nullptr}};
  object_id_ = g_dbus_connection_register_object(bus_, item_path_.c_str(), node_->interfaces[0], &vtable, this,
                                                 nullptr, &error);
  if (!object_id_) {
    std::string text = error ? error->message : "cannot export the tray item";
    if (error) g_error_free(error);
    return make_error(text);
  }

  menu_server_ = dbusmenu_server_new(menu_path_.c_str());
  menu_root_ = dbusmenu_menuitem_new();
  if (spec_.menu) {
    for (const MenuItem& entry : spec_.menu->items) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      g_object_set_data_full(G_OBJECT(item), "desk-menu-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_activated), this);
      dbusmenu_menuitem_child_append(menu_root_, item);
      g_object_unref(item);
    }
  }
  dbusmenu_server_set_root(menu_server_, menu_root_);

  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(serial);
  GVariant* requested = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                    &error);
  guint32 answer = 0;
  if (requested) {
    g_variant_get(requested, "(u)", &answer);
    g_variant_unref(requested);
  }
  if (answer != 1 /* primary owner */) {
    std::string text = error ? error->message : "the name " + bus_name_ + " is taken";
    if (error) g_error_free(error);
    bus_name_.clear();
    return make_error(text);
  }

  if (auto st = register_with_watcher(); !st) return st;
  // A watcher that restarts forgets its items: register again whenever one appears.
  watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                             nullptr, this, nullptr);
  return {};
}

Status NotifierItem::register_with_watcher() {
  // The first item registers by its bus name (its object at the usual path); later ones by their
  // object path, which watchers pair with the caller's own name.
  std::string service = item_path_ == "/StatusNotifierItem" ? bus_name_ : item_path_;
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus_, kWatcherName, kWatcherPath, kWatcherName,
                                            "RegisterStatusNotifierItem", g_variant_new("(s)", service.c_str()),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!r) {
    std::string text = error ? error->message : "the watcher did not answer";
    if (error) g_error_free(error);
    return make_error("cannot register the tray item: " + text);
  }
  g_variant_unref(r);
  return {};
}

void NotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* self = static_cast<NotifierItem*>(data);
  // The first report is the watcher we have just registered with.
  if (!self->watcher_seen_) {
    self->watcher_seen_ = true;
    return;
  }
  (void)self->register_with_watcher();
}

void NotifierItem::on_menu_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* self = static_cast<NotifierItem*>(data);
  if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "desk-menu-id"));
  if (id) deliver_menu(self->spec_, id);
}

void NotifierItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<NotifierItem*>(data);
  // Answer first: a handler may take its time (or end the program), and the host waits.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::strcmp(method, "Activate") == 0) deliver_full_click(self->spec_, MouseButton::Left);
  else if (std::strcmp(method, "SecondaryActivate") == 0) deliver_full_click(self->spec_, MouseButton::Middle);
  else if (std::strcmp(method, "ContextMenu") == 0) deliver_full_click(self->spec_, MouseButton::Right);
  // Scroll has no event of its own.
}

GVariant* NotifierItem::icon_pixmap() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (valid_icon(spec_.icon)) {
    const Image& icon = *spec_.icon;
    // ARGB32 in network byte order, from our RGBA.
    std::vector<guint8> argb(icon.rgba.size());
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
      argb[i] = icon.rgba[i + 3];
      argb[i + 1] = icon.rgba[i];
      argb[i + 2] = icon.rgba[i + 1];
      argb[i + 3] = icon.rgba[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height),
                          bytes);
  }
  return g_variant_builder_end(&builder);
}

GVariant* NotifierItem::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* property, GError** error, gpointer data) {
  auto* self = static_cast<NotifierItem*>(data);
  std::string name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(self->id_.c_str());
  if (name == "Title") return g_variant_new_string(self->spec_.title.value_or(self->title_).c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string("");
  if (name == "IconPixmap") return self->icon_pixmap();
  if (name == "ToolTip") {
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &empty, self->spec_.tooltip.value_or("").c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(self->menu_path_.c_str());
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// ---- XEmbed status icon ---------------------------------------------------------------------------

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIcon final : public TrayBackendHandle {
 public:
  explicit StatusIcon(TrayBackendSpec spec) : spec_(std::move(spec)) {}
  ~StatusIcon() override {
    if (icon_) g_object_unref(icon_);
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_));
  }

  Status start(const std::string& title) {
    if (valid_icon(spec_.icon)) {
      const Image& image = *spec_.icon;
      auto* copy = static_cast<guint8*>(g_memdup2(image.rgba.data(), image.rgba.size()));
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                   static_cast<int>(image.height), static_cast<int>(image.width * 4),
                                                   [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
      if (!pixbuf) {
        g_free(copy);
        return make_error("cannot make the tray picture");
      }
      icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
      g_object_unref(pixbuf);
    } else {
      icon_ = gtk_status_icon_new();
    }
    if (!icon_) return make_error("cannot create a status icon");
    gtk_status_icon_set_title(icon_, spec_.title.value_or(title).c_str());
    if (spec_.tooltip) gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip->c_str());

    if (spec_.menu && !spec_.menu->items.empty()) {
      menu_ = GTK_MENU(gtk_menu_new());
      g_object_ref_sink(menu_);
      for (const MenuItem& entry : spec_.menu->items) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        g_object_set_data_full(G_OBJECT(item), "desk-menu-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      }
      gtk_widget_show_all(GTK_WIDGET(menu_));
    }
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    return {};
  }

 private:
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    MouseButton button;
    switch (event->button) {
      case 1: button = MouseButton::Left; break;
      case 2: button = MouseButton::Middle; break;
      case 3: button = MouseButton::Right; break;
      default: return FALSE;
    }
    if (event->type == GDK_2BUTTON_PRESS) {
      deliver_click(self->spec_, button, ButtonState::Down, TrayIconEvent::Kind::DoubleClick);
    } else if (event->type == GDK_BUTTON_PRESS) {
      deliver_click(self->spec_, button, ButtonState::Down);
    } else if (event->type == GDK_BUTTON_RELEASE) {
      deliver_click(self->spec_, button, ButtonState::Up);
    }
    return FALSE;
  }

  static void on_popup(GtkStatusIcon* icon, guint button, guint activate_time, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    if (!self->menu_) return;
    gtk_menu_popup(self->menu_, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, activate_time);
  }

  static void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "desk-menu-id"));
    if (id) deliver_menu(self->spec_, id);
  }

  TrayBackendSpec spec_;
  GtkStatusIcon* icon_ = nullptr;
  GtkMenu* menu_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

// Items built so far; a failed attempt leaves its paths and name free for the next one.
int exported_items = 0;

}  // namespace

Expected<std::shared_ptr<TrayBackendHandle>> create_tray_icon(TrayBackendSpec spec, const std::string& app_id,
                                                              const std::string& app_title) {
  auto item = std::make_shared<NotifierItem>(spec, app_id, app_title);
  auto notifier = item->start(exported_items + 1);
  if (notifier) {
    ++exported_items;
    return std::shared_ptr<TrayBackendHandle>(item);
  }
  item.reset();

  auto icon = std::make_shared<StatusIcon>(std::move(spec));
  auto embedded = icon->start(app_title);
  if (embedded) return std::shared_ptr<TrayBackendHandle>(icon);
  return make_error("cannot build a tray icon: " + notifier.error().message + "; " + embedded.error().message);
}

void flush_tray_messages(const std::vector<std::shared_ptr<TrayBackendHandle>>& trays) {
  for (const auto& tray : trays) {
    if (auto* item = dynamic_cast<NotifierItem*>(tray.get())) item->flush();
  }
}

}  // namespace desk::gtk
