// Tray icons: the XEmbed fallback, and the StatusNotifierItem with its menu on the session bus.
#include "gui_harness.hpp"

using namespace gui_test;

namespace {

// ---- tray ----------------------------------------------------------------------------------------

// A D-Bus call from a connection of its own, answered while the main loop runs (the tray's
// object is served from this very loop).
GVariant* bus_call(GDBusConnection* bus, const std::string& dest, const std::string& path,
                   const std::string& iface, const std::string& method, GVariant* params,
                   std::string* error_text = nullptr) {
  // The callback below writes into this block on the stack; `done` is set only after `reply` and
  // `error` are filled, so the wait below sees both once it stops.
  struct State {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } state;
  // The call is asynchronous with a 5000 ms limit, and its callback runs from the main loop, which
  // the wait below keeps turning; the unary plus makes the capture-less lambda a plain function
  // pointer for the C callback.
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        // On failure `reply` stays null and the message is kept in `error`; on success `error`
        // stays empty.
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        s->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (error) {
          s->error = error->message;
          g_error_free(error);
        }
        // Set last, so the wait never stops before the result is stored.
        s->done = true;
      },
      &state);
  // Waits up to 10 s, longer than the call's own 5000 ms limit, so a bus that does not answer
  // normally ends as an error from the call rather than from this wait.
  spin_until([&] { return state.done; }, 10s);
  // The error text is optional; callers that pass nothing only learn of failure from the null
  // return.
  if (error_text) *error_text = state.error;
  // The caller owns the returned reply and must unref it; null means the call failed.
  return state.reply;
}

// Reads one property through org.freedesktop.DBus.Properties.Get, whose reply is a tuple holding
// one variant; returns the unwrapped value, owned by the caller, or null if the call failed.
GVariant* get_property(GDBusConnection* bus, const std::string& dest, const std::string& path,
                       const std::string& iface, const std::string& name) {
  GVariant* reply = bus_call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", iface.c_str(), name.c_str()));
  if (!reply) return nullptr;
  GVariant* inner = nullptr;
  // "(v)" hands out its own reference to the inner value, so dropping the reply below leaves
  // `inner` alive.
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  return inner;
}

// Answers false both when the name has no owner and when the call itself fails.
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

// Lists every name on the bus; an empty list also stands for a failed call.
std::vector<std::string> bus_names(GDBusConnection* bus) {
  std::vector<std::string> names;
  GVariant* r = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ListNames", nullptr);
  if (!r) return names;
  GVariantIter* it;
  const gchar* name;
  // "&s" below borrows each string from `r`, so each is copied into `names` before `r` is
  // released.
  g_variant_get(r, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &name))
    names.emplace_back(name);
  g_variant_iter_free(it);
  g_variant_unref(r);
  return names;
}

// Filled by the tray's callbacks and read by the test; shared by pointer so the callbacks keep it
// alive as long as the tray holds them.
struct TrayRecord {
  std::vector<desk::TrayIconEvent> clicks;
  std::vector<std::string> menu;
};

// Builds a tray with three entries, the third one disabled, and a 2×1 picture given as RGBA bytes;
// the test later checks how the item turns these into bus properties.
desk::Expected<desk::TrayIcon> build_test_tray(desk::App& app, std::shared_ptr<TrayRecord> record) {
  auto show = desk::MenuItem::create(app, "show", "Show", true, std::nullopt);
  auto quit = desk::MenuItem::create(app, "quit", "Quit", true, std::nullopt);
  auto later = desk::MenuItem::create(app, "later", "Later", false, std::nullopt);
  // Any failed entry gives the same error, without saying which one.
  if (!show || !quit || !later) return desk::make_error("menu entries");
  auto menu = desk::Menu::create(app, {show.value(), quit.value(), later.value()});
  if (!menu) return menu.error();
  desk::Image icon;
  icon.width = 2;
  icon.height = 1;
  // Two pixels, RGBA: (10,20,30,40) and (50,60,70,80).
  icon.rgba = {10, 20, 30, 40, 50, 60, 70, 80};
  return desk::TrayIconBuilder()
      .menu(menu.value())
      .icon(icon)
      .on_menu_event([record](desk::App&, const desk::MenuEvent& e) { record->menu.push_back(e.id); })
      .on_tray_icon_event(
          [record](desk::TrayIcon&, const desk::TrayIconEvent& e) { record->clicks.push_back(e); })
      .build(app);
}

// Holds a connection of its own to the session bus, apart from the application's, so the test
// calls the tray across the bus as a host would.
class TrayTest : public GtkBackendTest {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    // The message-bus flag makes the new connection register with the bus and get a unique name,
    // which calls through the bus daemon need.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(address, nullptr);
    host_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_NE(host_, nullptr) << (error ? error->message : "");
  }
  // The watcher is stopped before the connection is dropped; both steps do nothing if nothing was
  // started or made.
  void TearDown() override {
    stop_watcher();
    if (host_) g_object_unref(host_);
  }

  // Spawns status-notifier-watcher found on PATH; the child is not reaped by GLib, so stop_watcher
  // can wait for it itself. Up to 20 s is allowed for it to take its name.
  void start_watcher() {
    gchar* argv[] = {const_cast<gchar*>("status-notifier-watcher"), nullptr};
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                              &watcher_, &error))
        << (error ? error->message : "");
    ASSERT_TRUE(spin_until([&] { return name_has_owner(host_, "org.kde.StatusNotifierWatcher"); }, 20s));
  }
  // A pid of 0 means no watcher runs; it is reset after the wait so a second call does nothing.
  void stop_watcher() {
    if (watcher_ <= 0) return;
    kill(watcher_, SIGTERM);
    waitpid(watcher_, nullptr, 0);
    watcher_ = 0;
  }

  GDBusConnection* host_ = nullptr;
  GPid watcher_ = 0;
};

TEST_F(TrayTest, WithoutWatcherFallsBackToAStatusIcon) {
  // The fallback can only be seen when no watcher owns the name, so a bus that already has one
  // skips the test.
  if (name_has_owner(host_, "org.kde.StatusNotifierWatcher")) GTEST_SKIP() << "a watcher runs on this bus";
  auto record = std::make_shared<TrayRecord>();
  auto tray = build_test_tray(app(), record);
  ASSERT_TRUE(tray.ok()) << tray.error().message;
  // The answer that no watcher runs comes while the loop runs; no name is taken before or after.
  spin_for(200ms);
  // Item names carry this process's id, so items of other processes on the same bus are not
  // counted.
  std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  for (const std::string& name : bus_names(host_))
    EXPECT_FALSE(name.starts_with(prefix)) << name;
}

TEST_F(TrayTest, AWatcherThatRefusesTheItemLeavesNoItemBehind) {
  if (name_has_owner(host_, "org.kde.StatusNotifierWatcher")) GTEST_SKIP() << "a watcher runs on this bus";
  // A stand-in that holds the watcher's name but serves nothing: registering is refused.
  guint owner = g_bus_own_name_on_connection(host_, "org.kde.StatusNotifierWatcher",
                                             G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  // The name is taken while the loop runs, so the test waits for it before building the tray.
  ASSERT_TRUE(spin_until([&] { return name_has_owner(host_, "org.kde.StatusNotifierWatcher"); }));
  auto record = std::make_shared<TrayRecord>();
  auto tray = build_test_tray(app(), record);
  ASSERT_TRUE(tray.ok()) << tray.error().message;
  // The refusal comes while the loop runs; the item then gives its name back and the tray
  // goes on as a status icon.
  std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  // First waits until no item name of ours is listed, then checks again after 200 ms that none
  // came back.
  EXPECT_TRUE(spin_until([&] {
    for (const std::string& name : bus_names(host_))
      if (name.starts_with(prefix)) return false;
    return true;
  }));
  spin_for(200ms);
  for (const std::string& name : bus_names(host_))
    EXPECT_FALSE(name.starts_with(prefix)) << name;
  // Gives the name back so later tests find no watcher on the bus.
  g_bus_unown_name(owner);
}

TEST_F(TrayTest, StatusNotifierItemRegistersAndDeliversClicksAndMenuChoices) {
  start_watcher();
  auto record = std::make_shared<TrayRecord>();
  auto tray = build_test_tray(app(), record);
  ASSERT_TRUE(tray.ok()) << tray.error().message;

  // Our item: the bus name of this process; the watcher may list it by that name or by the
  // unique name of the connection that owns it.
  std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  // The item takes its name while the loop runs, not before the build returns.
  std::string item;
  // Keeps the last matching name; one tray gives one item name.
  ASSERT_TRUE(spin_until([&] {
    for (const std::string& name : bus_names(host_))
      if (name.starts_with(prefix)) item = name;
    return !item.empty();
  }));
  std::string owner;
  // The owner's unique name is looked up because the watcher may register the item under it
  // instead of the well-known name.
  if (GVariant* r = bus_call(host_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", g_variant_new("(s)", item.c_str()))) {
    const gchar* unique = nullptr;
    g_variant_get(r, "(&s)", &unique);
    owner = unique;
    g_variant_unref(r);
  }
  ASSERT_FALSE(owner.empty());
  // Matches an entry equal to either name or to either followed by a path, such as
  // ":1.42/StatusNotifierItem".
  auto names_us = [&](const std::string& entry) {
    for (const std::string& n : {item, owner})
      if (entry == n || entry.starts_with(n + "/")) return true;
    return false;
  };
  // Polls the watcher's list until our item shows up in it.
  EXPECT_TRUE(spin_until([&] {
    GVariant* items = get_property(host_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                   "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (!items) return false;
    bool found = false;
    GVariantIter it;
    const gchar* entry;
    g_variant_iter_init(&it, items);
    while (g_variant_iter_next(&it, "&s", &entry))
      found = found || names_us(entry);
    g_variant_unref(items);
    return found;
  }));

  // The object path of the exported menu, used below for the dbusmenu calls.
  GVariant* menu_path =
      get_property(host_, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
  ASSERT_NE(menu_path, nullptr);
  std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  GVariant* is_menu =
      get_property(host_, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  // The item is not a menu-only item.
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  // The picture in ARGB, network byte order.
  GVariant* pixmap =
      get_property(host_, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmap, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmap), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // The property is an array of (width, height, bytes); one entry is expected, taken as "(ii@ay)".
  g_variant_get_child(pixmap, 0, "(ii@ay)", &w, &h, &bytes);
  gsize size = 0;
  auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  // Each pixel's RGBA becomes ARGB: (10,20,30,40) gives (40,10,20,30), and (50,60,70,80) gives
  // (80,50,60,70).
  EXPECT_EQ(std::vector<guint8>(data, data + size), (std::vector<guint8>{40, 10, 20, 30, 80, 50, 60, 70}));
  g_variant_unref(bytes);
  g_variant_unref(pixmap);

  // A host's activation is a whole left click: a press, then a release.
  struct Case {
    std::string method;
    desk::MouseButton button;
  };
  // Each host method maps to one button: Activate to left, ContextMenu to right, SecondaryActivate
  // to middle.
  for (const Case& c :
       {Case{"Activate", desk::MouseButton::Left}, Case{"ContextMenu", desk::MouseButton::Right},
        Case{"SecondaryActivate", desk::MouseButton::Middle}}) {
    SCOPED_TRACE(c.method);
    // Cleared per case so each case counts only its own events.
    record->clicks.clear();
    GVariant* r = bus_call(host_, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", c.method,
                           g_variant_new("(ii)", 5, 5));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    // Waits for two events, then 50 ms more so an extra third event would be seen by the exact
    // count below.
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
  // Parent id 0, depth -1 for the whole tree, and an empty list for all properties; the reply is
  // (revision, (id, properties, children)).
  ASSERT_NE(layout, nullptr);
  std::map<std::string, gint32> ids;
  std::vector<std::string> labels;
  std::map<std::string, bool> enabled;
  {
    guint32 revision;
    GVariant* root;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    // Child 2 of the root is the array of children, each boxed in a variant that is unwrapped
    // below.
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id;
      GVariant* props;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      gboolean on = TRUE;
      // A missing label leaves null, stored as "", and a missing "enabled" leaves the default
      // TRUE.
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "enabled", "b", &on);
      labels.emplace_back(label ? label : "");
      // Ids are keyed by label so the clicks below can name entries by label.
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

  // Quit, Later and Show are clicked in that order; Later is disabled, so only "quit" then "show"
  // should arrive.
  for (std::string label : {"Quit", "Later", "Show"}) {
    GVariant* r = bus_call(host_, item, menu, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", ids[label], "clicked", g_variant_new_int32(0), 0u));
    ASSERT_NE(r, nullptr) << label;
    g_variant_unref(r);
  }
  // Waits for the two expected choices, then 200 ms more so a stray one from the disabled entry
  // would be caught.
  ASSERT_TRUE(spin_until([&] { return record->menu.size() >= 2; }));
  spin_for(200ms);
  // The disabled entry delivers nothing.
  EXPECT_EQ(record->menu, (std::vector<std::string>{"quit", "show"}));
}

}  // namespace
