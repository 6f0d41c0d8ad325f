// Tray icons: a StatusNotifierItem on the session bus with its menu exported through dbusmenu,
// or, where no StatusNotifierWatcher runs, an XEmbed status icon with a GTK menu.
#include <unistd.h>

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <set>

#include "backend.hpp"

namespace desk::gtk {

namespace {

// The name a running StatusNotifierWatcher owns on the session bus. start asks the bus daemon
// whether it has an owner, and register_with_watcher uses it as both the destination and the
// interface of its call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Parsed by export_item, which registers the first and only interface at the item path. The
// properties listed here are the ones on_get_property must answer, and the methods are the ones
// on_method receives.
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

// An icon is used only when its buffer holds exactly width × height × 4 RGBA bytes; for example,
// 16 × 16 needs 1024 bytes. A missing, zero-sized or mis-sized image gives an empty IconPixmap or
// a status icon without a picture.
bool valid_icon(const std::optional<Image>& icon) {
  return icon && icon->width > 0 && icon->height > 0 &&
         icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4;
}

// Builds one TrayIconEvent and hands it to the application's handler, if there is one. The kind
// defaults to Click; the status icon passes DoubleClick for a double press.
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

// Hands the id of the chosen menu entry to the menu handler. It runs inside a GLib callback, so a
// throwing handler is ignored just as in deliver_click.
void deliver_menu(const TrayBackendSpec& spec, const std::string& id) {
  if (!spec.on_menu_event) return;
  try {
    spec.on_menu_event(MenuEvent{id});
  } catch (...) {
  }
}

// A press and a release: a host's activation stands for a whole click.
void deliver_full_click(const TrayBackendSpec& spec, MouseButton button) {
  // Down before Up, the order a real pointer gives, so handlers that act on release still fire.
  deliver_click(spec, button, ButtonState::Down);
  deliver_click(spec, button, ButtonState::Up);
}

// ---- StatusNotifierItem ----------------------------------------------------------------------------

// The serials of the items on the bus: each has paths and a name of its own, and one that fails
// or goes leaves them free for the next, so the first item is the one at the usual paths.
std::set<int>& serials_in_use() {
  // A function-local static, shared by every item of the process and created on first use.
  static std::set<int> serials;
  return serials;
}

// Returns the lowest free serial counting from 1; with 1 and 3 in use, the next item gets 2.
// withdraw releases the serial, so a failed item's paths go to the next one.
int take_serial() {
  int serial = 1;
  while (serials_in_use().count(serial))
    ++serial;
  serials_in_use().insert(serial);
  return serial;
}

// The item goes onto the bus without the main thread waiting for it: asking whether a watcher
// runs, taking the item's name and registering with the watcher are each a round trip to another
// process, and they run while the windows start. A failure on the way takes the item off the bus
// again and is reported once, so that the tray can fall back to a status icon.
class NotifierItem final {
 public:
  using Failed = std::function<void(const std::string& why)>;

  // One cancellable covers every asynchronous call the item makes, so cancelling it in the
  // destructor stops all pending callbacks from touching a deleted item.
  NotifierItem(TrayBackendSpec spec, std::string id, std::string title)
      : spec_(std::move(spec)),
        id_(std::move(id)),
        title_(std::move(title)),
        cancellable_(g_cancellable_new()) {}
  ~NotifierItem();

  // Fails at once only without a session bus; everything later goes to `failed`.
  Status start(Failed failed);
  // Blocks until messages queued on the connection are written out. Before start has a bus there
  // is nothing to flush.
  void flush() {
    if (bus_) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  // Plain GLib callbacks. Each gets the item as its user data; the asynchronous ones first pass
  // their result through finish and return at once on cancellation, before casting `data`.
  static void on_watcher_checked(GObject* source, GAsyncResult* result, gpointer data);
  static void on_name_requested(GObject* source, GAsyncResult* result, gpointer data);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data);
  static void on_reregistered(GObject* source, GAsyncResult* result, gpointer data);
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
  static void on_menu_activated(DbusmenuMenuitem* item, guint timestamp, gpointer data);

  // The answer of a call this item made, or null with the reason; null and no reason when the
  // item is going away (the call was cancelled), in which case `data` must not be touched.
  static GVariant* finish(GObject* source, GAsyncResult* result, std::string* why);
  Status export_item();
  void register_with_watcher(GAsyncReadyCallback done);
  void withdraw();
  void fail(const std::string& why);
  GVariant* icon_pixmap() const;

  // The item's own copy of the spec: handlers, menu, icon, title and tooltip are all read from
  // here.
  TrayBackendSpec spec_;
  std::string id_, title_;
  GCancellable* cancellable_;
  // The one-shot failure report. fail moves it out, and on_registered clears it once the item is
  // on the bus for good.
  Failed failed_;
  // The shared session connection, set by start. It is released only in the destructor, because
  // withdraw still needs it to unregister the object and release the name.
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  // Zero means not registered or not watched, so withdraw can skip what was never taken.
  guint object_id_ = 0;
  guint watch_id_ = 0;
  // Set by the first appearance report after registering; later reports mean the watcher
  // restarted.
  bool watcher_seen_ = false;
  // True only after RequestName answered primary owner, so withdraw releases only a name the item
  // really holds.
  bool name_owned_ = false;
  // Zero means no serial is held; the paths and bus name below derive from the serial.
  int serial_ = 0;
  std::string bus_name_, item_path_, menu_path_;
  // Owned references to the exported menu, dropped in withdraw.
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
};

// Cancelling first makes every pending call complete as cancelled. finish then yields null with no
// reason, and the callbacks return without touching the freed item.
NotifierItem::~NotifierItem() {
  g_cancellable_cancel(cancellable_);
  withdraw();
  g_object_unref(cancellable_);
  if (bus_) g_object_unref(bus_);
}

// Undoes each step that start and its callbacks took. Each step is guarded by its own flag or id
// and reset afterwards, so running it twice is harmless: once from fail and again from the
// destructor.
void NotifierItem::withdraw() {
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  watch_id_ = 0;
  if (menu_server_) g_object_unref(menu_server_);
  menu_server_ = nullptr;
  if (menu_root_) g_object_unref(menu_root_);
  menu_root_ = nullptr;
  if (bus_ && object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  object_id_ = 0;
  if (bus_ && name_owned_) {
    // Not waited for: the bus drops the name with the connection anyway.
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
  name_owned_ = false;
  if (node_) g_dbus_node_info_unref(node_);
  node_ = nullptr;
  // Releasing the serial lets a later item take the usual paths again.
  if (serial_) serials_in_use().erase(serial_);
  serial_ = 0;
}

// Reports at most once. failed_ is moved out and cleared before the call, and withdraw runs first,
// so the fallback starts with this item already off the bus.
void NotifierItem::fail(const std::string& why) {
  withdraw();
  Failed failed = std::move(failed_);
  failed_ = nullptr;
  if (failed) failed(why);
}

GVariant* NotifierItem::finish(GObject* source, GAsyncResult* result, std::string* why) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) return reply;
  // A failure with no GError still gets the text "no answer", so `why` is empty only for a
  // cancelled call.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) *why = error ? error->message : "no answer";
  if (error) g_error_free(error);
  return nullptr;
}

Status NotifierItem::start(Failed failed) {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return make_error("no session bus: " + text);
  }
  // Stored only once the bus exists: an immediate failure is returned to the caller, not reported.
  failed_ = std::move(failed);
  // One connection holds every item of the process, so each gets its own paths.
  const int serial = serial_ = take_serial();
  // For example, serial 1 gives /StatusNotifierItem and /MenuBar, and serial 2 gives
  // /StatusNotifierItem/2 and /MenuBar/2. The bus name ends in the process id and the serial.
  item_path_ = serial == 1 ? "/StatusNotifierItem" : "/StatusNotifierItem/" + std::to_string(serial);
  menu_path_ = serial == 1 ? "/MenuBar" : "/MenuBar/" + std::to_string(serial);
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(serial);
  // The first step of the chain: NameHasOwner, then on_watcher_checked, which exports the item and
  // sends RequestName, then on_name_requested, RegisterStatusNotifierItem and on_registered.
  g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, on_watcher_checked, this);
  // Success here means only that the chain has begun; later failures reach `failed`.
  return {};
}

void NotifierItem::on_watcher_checked(GObject* source, GAsyncResult* result, gpointer data) {
  std::string why;
  GVariant* owned = finish(source, result, &why);
  // A cancelled call returns before `data` is cast, since the item may already be gone.
  if (!owned && why.empty()) return;
  auto* self = static_cast<NotifierItem*>(data);
  gboolean has_watcher = FALSE;
  if (owned) {
    g_variant_get(owned, "(b)", &has_watcher);
    g_variant_unref(owned);
  }
  // A failed NameHasOwner call also leaves has_watcher false, so it is reported with this fixed
  // text rather than the bus error.
  if (!has_watcher) return self->fail("no StatusNotifierWatcher on the session bus");
  // The object and menu are exported before the name is requested, so they are already on the bus
  // when the name that points hosts at them appears.
  if (auto st = self->export_item(); !st) return self->fail(st.error().message);
  g_dbus_connection_call(self->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", self->bus_name_.c_str(), 4u /* do not queue */),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable_,
                         on_name_requested, self);
}

Status NotifierItem::export_item() {
  GError* error = nullptr;
  node_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (!node_) {
    std::string text = error ? error->message : "bad interface description";
    if (error) g_error_free(error);
    return make_error(text);
  }
  // No set_property handler: every property is read-only.
  static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {nullptr}};
  // The item itself is the user data of on_method and on_get_property; withdraw unregisters the
  // object before the item is freed.
  object_id_ = g_dbus_connection_register_object(bus_, item_path_.c_str(), node_->interfaces[0], &vtable,
                                                 this, nullptr, &error);
  if (!object_id_) {
    std::string text = error ? error->message : "cannot export the tray item";
    if (error) g_error_free(error);
    return make_error(text);
  }

  // Built once from the spec. Each entry keeps its application id as object data, freed with the
  // entry, and its activation signal points at this item.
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
      // After the append the root holds the entry, so the local reference is dropped.
      g_object_unref(item);
    }
  }
  dbusmenu_server_set_root(menu_server_, menu_root_);
  return {};
}

void NotifierItem::on_name_requested(GObject* source, GAsyncResult* result, gpointer data) {
  std::string why;
  GVariant* requested = finish(source, result, &why);
  if (!requested && why.empty()) return;
  auto* self = static_cast<NotifierItem*>(data);
  guint32 answer = 0;
  if (requested) {
    g_variant_get(requested, "(u)", &answer);
    g_variant_unref(requested);
  }
  // A failed call leaves answer at 0. The bus error is then reported when there is one; otherwise
  // the name is reported as taken.
  if (answer != 1 /* primary owner */) {
    return self->fail(why.empty() ? "the name " + self->bus_name_ + " is taken" : why);
  }
  // Set before registering, so a failed registration makes withdraw release the name.
  self->name_owned_ = true;
  self->register_with_watcher(on_registered);
}

void NotifierItem::register_with_watcher(GAsyncReadyCallback done) {
  // The first item registers by its bus name (its object at the usual path); later ones by their
  // object path, which watchers pair with the caller's own name.
  std::string service = item_path_ == "/StatusNotifierItem" ? bus_name_ : item_path_;
  // A 5000 ms timeout instead of the unlimited -1 used elsewhere, so a watcher that never answers
  // turns into a failure and the status icon fallback.
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         cancellable_, done, this);
}

void NotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  std::string why;
  GVariant* r = finish(source, result, &why);
  if (!r && why.empty()) return;
  auto* self = static_cast<NotifierItem*>(data);
  if (!r) return self->fail("cannot register the tray item: " + why);
  g_variant_unref(r);
  self->failed_ = nullptr;  // on the bus for good: nothing is reported any more
  // A watcher that restarts forgets its items: register again whenever one appears.
  self->watch_id_ = g_bus_watch_name_on_connection(self->bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   on_watcher_appeared, nullptr, self, nullptr);
}

// Only the reply is released. failed_ is already cleared, so a failed re-registration is not
// reported.
void NotifierItem::on_reregistered(GObject* source, GAsyncResult* result, gpointer) {
  std::string why;
  if (GVariant* r = finish(source, result, &why)) g_variant_unref(r);
}

void NotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* self = static_cast<NotifierItem*>(data);
  // The first report is the watcher we have just registered with.
  if (!self->watcher_seen_) {
    self->watcher_seen_ = true;
    return;
  }
  self->register_with_watcher(on_reregistered);
}

void NotifierItem::on_menu_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* self = static_cast<NotifierItem*>(data);
  // A disabled entry is ignored even when a host activates it.
  if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "desk-menu-id"));
  if (id) deliver_menu(self->spec_, id);
}

void NotifierItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<NotifierItem*>(data);
  // Answer first: a handler may take its time (or end the program), and the host waits.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Activate gives Left, SecondaryActivate gives Middle and ContextMenu gives Right, each as a
  // full click. The x and y arguments are not used.
  if (std::strcmp(method, "Activate") == 0)
    deliver_full_click(self->spec_, MouseButton::Left);
  else if (std::strcmp(method, "SecondaryActivate") == 0)
    deliver_full_click(self->spec_, MouseButton::Middle);
  else if (std::strcmp(method, "ContextMenu") == 0)
    deliver_full_click(self->spec_, MouseButton::Right);
  // Scroll has no event of its own.
}

// An a(iiay) array with one entry for a valid icon and none otherwise.
GVariant* NotifierItem::icon_pixmap() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (valid_icon(spec_.icon)) {
    const Image& icon = *spec_.icon;
    // ARGB32 in network byte order, from our RGBA.
    std::vector<guint8> argb(icon.rgba.size());
    // Moves alpha to the front of each pixel; for example, RGBA 10,20,30,255 becomes 255,10,20,30.
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
      argb[i] = icon.rgba[i + 3];
      argb[i + 1] = icon.rgba[i];
      argb[i + 2] = icon.rgba[i + 1];
      argb[i + 3] = icon.rgba[i + 2];
    }
    // The GVariant takes its own copy of the bytes, so argb may go out of scope after this.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon.width),
                          static_cast<gint32>(icon.height), bytes);
  }
  return g_variant_builder_end(&builder);
}

// Answers each property read from the current state. Title prefers the tray's own title over the
// application title. ToolTip carries text with no icon, and IconName is empty, leaving IconPixmap
// as the picture. Any other name is an unknown-property error.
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
  // Releases the status icon and destroys the menu built in start.
  ~StatusIcon() override {
    if (icon_) g_object_unref(icon_);
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_));
  }

  Status start(const std::string& title) {
    if (valid_icon(spec_.icon)) {
      const Image& image = *spec_.icon;
      // The pixbuf wraps a GLib copy of the pixels, which its destroy function frees, so it does
      // not depend on the spec's vector. Rows are width × 4 bytes; a 24-pixel-wide icon gives 96.
      auto* copy = static_cast<guint8*>(g_memdup2(image.rgba.data(), image.rgba.size()));
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
          copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
          static_cast<int>(image.width * 4), [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
      if (!pixbuf) {
        // The pixbuf was never made, so its destroy function will not free the copy; it is freed
        // here.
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

    // A menu with no entries creates none, and on_popup then shows nothing.
    if (spec_.menu && !spec_.menu->items.empty()) {
      menu_ = GTK_MENU(gtk_menu_new());
      // Takes ownership of the new menu's floating reference.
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
    // Presses and releases both go to on_button.
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    return {};
  }

 private:
  // GDK sends a 2-button press after the second ordinary press. A double click therefore gives
  // Down, Up, Down, a DoubleClick Down, then Up.
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    MouseButton button;
    switch (event->button) {
      case 1:
        button = MouseButton::Left;
        break;
      case 2:
        button = MouseButton::Middle;
        break;
      case 3:
        button = MouseButton::Right;
        break;
      // Buttons beyond the third are not reported.
      default:
        return FALSE;
    }
    if (event->type == GDK_2BUTTON_PRESS) {
      deliver_click(self->spec_, button, ButtonState::Down, TrayIconEvent::Kind::DoubleClick);
    } else if (event->type == GDK_BUTTON_PRESS) {
      deliver_click(self->spec_, button, ButtonState::Down);
    } else if (event->type == GDK_BUTTON_RELEASE) {
      deliver_click(self->spec_, button, ButtonState::Up);
    }
    // FALSE leaves the event to GTK's own handling.
    return FALSE;
  }

  static void on_popup(GtkStatusIcon* icon, guint button, guint activate_time, gpointer data) {
    auto* self = static_cast<StatusIcon*>(data);
    if (!self->menu_) return;
    // Placed beside the icon by GTK's status icon positioning helper, which gets the icon as its
    // data.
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

// A tray icon as the application holds it: a StatusNotifierItem or, where none can be, a
// status icon. Kept until the process ends.
class Tray final : public TrayBackendHandle {
 public:
  Tray(TrayBackendSpec spec, std::string title) : spec_(std::move(spec)), title_(std::move(title)) {}

  // Tries the StatusNotifierItem first and falls back to a status icon.
  Status start(const std::string& app_id) {
    auto item = std::make_unique<NotifierItem>(spec_, app_id, title_);
    // The callback can run long after start has returned, from any asynchronous step. It needs
    // `this`, which stays valid because the Tray owns the item and the item cancels its calls when
    // destroyed.
    auto started = item->start([this](const std::string& why) {
      // Too late to fail the application's start: say why there is no tray icon.
      if (auto st = fall_back(); !st)
        g_printerr("cannot build a tray icon: %s; %s\n", why.c_str(), st.error().message.c_str());
    });
    // Kept even though the chain is still running, so its callbacks have a live object to act on.
    if (started) {
      item_ = std::move(item);
      return {};
    }
    // Without a session bus the fallback is tried at once, and the start fails only when both
    // fail, with both reasons.
    item.reset();
    if (auto st = fall_back(); !st)
      return make_error("cannot build a tray icon: " + started.error().message + "; " + st.error().message);
    return {};
  }

  void flush() {
    if (item_) item_->flush();
  }

 private:
  // A status icon that fails to start is dropped, so icon_ is either running or null.
  Status fall_back() {
    icon_ = std::make_unique<StatusIcon>(spec_);
    auto st = icon_->start(title_);
    if (!st) icon_.reset();
    return st;
  }

  TrayBackendSpec spec_;
  std::string title_;
  std::unique_ptr<NotifierItem> item_;
  std::unique_ptr<StatusIcon> icon_;
};

}  // namespace

// The Tray is returned through its TrayBackendHandle base. An error comes only from start's
// synchronous path.
Expected<std::shared_ptr<TrayBackendHandle>> create_tray_icon(TrayBackendSpec spec, const std::string& app_id,
                                                              const std::string& app_title) {
  auto tray = std::make_shared<Tray>(std::move(spec), app_title);
  if (auto st = tray->start(app_id); !st) return st.error();
  return std::shared_ptr<TrayBackendHandle>(tray);
}

// Only trays built here are flushed; other handles fail the dynamic_cast and are skipped. A tray
// with only a status icon has nothing to flush.
void flush_tray_messages(const std::vector<std::shared_ptr<TrayBackendHandle>>& trays) {
  for (const auto& tray : trays) {
    if (auto* own = dynamic_cast<Tray*>(tray.get())) own->flush();
  }
}

}  // namespace desk::gtk
