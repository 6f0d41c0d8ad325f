// The real program under Xvfb. Each test copies the executable into a folder of its own, beside
// a stand-in `kestro-api` that records its command line and its process id, starts it with its
// own HOME and XDG folders next to a real StatusNotifier watcher, watches its windows over X11
// and drives its tray over D-Bus. Run under scripts/with-display.sh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (Status, None, Bool) would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The titles find() matches exactly against _NET_WM_NAME to tell the main window from the splash.
constexpr const char* kMainTitle = "KV Database Backup Vaultry";
constexpr const char* kSplashTitle = "Starting Kestro...";

// Writes its arguments one a line and its process id, then waits to be killed; `exec` keeps the
// recorded id the one the shell must kill.
constexpr const char* kStandInService = R"sh(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/service-args.tmp" && mv "$here/service-args.tmp" "$here/service-args.txt"
echo $$ > "$here/service.pid.tmp" && mv "$here/service.pid.tmp" "$here/service.pid"
exec sleep 600
)sh";

// Polls every 50 ms. The predicate is checked before the deadline, so it runs at least once, and
// one that turns true just before the deadline still counts.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A file that is missing or not yet written reads as an empty string; service_pid relies on that.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A process that is gone or only waits to be reaped.
bool process_ended(pid_t pid) {
  // A missing /proc entry means the process is gone. The state letter follows the last ')', since
  // the command name in parentheses may itself contain ')': in "1234 (sleep) S", ')' is at 11 and
  // the state 'S' at 13; 'Z' is a zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z';
}

// argv and envp are built before fork, so the child only redirects and execs. stdout and stderr
// both go to `out`, created with mode 0600; if it cannot be opened they stay inherited. A failed
// fork returns -1, which callers catch with ASSERT_GT.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
  std::vector<char*> args, envp;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string out_path = out.string();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    // execvpe looks the program up on PATH and gives it exactly envp; _exit(127) ends a child
    // whose exec failed without running the test binary's exit handlers or tests.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// ---- X11 ---------------------------------------------------------------------------------------

struct XWin {
  ::Window id = 0;
  // Read from _NET_WM_NAME as UTF-8; empty when the property is missing.
  std::string title;
  bool viewable = false;
  int width = 0, height = 0;
  bool above = false;
  // Unset when the hints are absent or their flags do not mark the decorations field valid; 0
  // means no frame.
  std::optional<long> decorations;  // from the Motif hints, when they set it
};

// Opens the display named by DISPLAY; every query assumes ok() is true, which SetUp asserts.
class XView {
 public:
  XView() : display_(XOpenDisplay(nullptr)) {}
  ~XView() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Every top-level window of the process `pid`.
  std::vector<XWin> windows_of(pid_t pid) {
    // XSync first so the window list reflects everything the server has processed. Only direct
    // children of the root are scanned and matched by _NET_WM_PID; a window that vanishes before
    // its attributes are read is skipped.
    std::vector<XWin> out;
    XSync(display_, False);
    ::Window root_return, parent;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count))
      return out;
    for (unsigned i = 0; i < count; ++i) {
      auto owner = cardinal(children[i], "_NET_WM_PID");
      if (!owner || static_cast<pid_t>(*owner) != pid) continue;
      XWin w;
      w.id = children[i];
      w.title = utf8_property(children[i], "_NET_WM_NAME");
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display_, children[i], &attrs)) continue;
      w.viewable = attrs.map_state == IsViewable;
      w.width = attrs.width;
      w.height = attrs.height;
      for (const auto& state : atoms(children[i], "_NET_WM_STATE"))
        w.above = w.above || state == "_NET_WM_STATE_ABOVE";
      w.decorations = motif_decorations(children[i]);
      out.push_back(w);
    }
    if (children) XFree(children);
    return out;
  }

  std::optional<XWin> find(pid_t pid, const std::string& title) {
    for (auto& w : windows_of(pid))
      if (w.title == title) return w;
    return std::nullopt;
  }

  // True when any window of the process is mapped and viewable, the splash included.
  bool any_viewable(pid_t pid) {
    for (auto& w : windows_of(pid))
      if (w.viewable) return true;
    return false;
  }

  // What a window manager sends for Alt+F4 or a taskbar's close.
  void request_close(::Window id) {
    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, sent with no event mask so it goes
    // to the window's owner only.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, id, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  // Reads one 32-bit item; Xlib returns format-32 data as an array of long, hence the unsigned
  // long read. A value is returned only if exactly one item came back.
  std::optional<unsigned long> cardinal(::Window w, const char* name) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &n, &after, &data) == Success &&
        data) {
      if (n == 1) value = *reinterpret_cast<unsigned long*>(data);
      XFree(data);
    }
    return value;
  }

  // Asks for up to 1024 32-bit units (4096 bytes); for 8-bit data n counts bytes, so the copy uses
  // n and needs no terminating zero.
  std::string utf8_property(::Window w, const char* name) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &n, &after,
                           &data) == Success &&
        data) {
      value.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return value;
  }

  // Reads up to 64 atoms and turns each into its name, freeing each name after copying it.
  std::vector<std::string> atoms(::Window w, const char* name) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, name, False), 0, 64, False, XA_ATOM, &type,
                           &format, &n, &after, &data) == Success &&
        data) {
      auto* list = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < n; ++i) {
        char* atom_name = XGetAtomName(display_, list[i]);
        names.emplace_back(atom_name);
        XFree(atom_name);
      }
      XFree(data);
    }
    return names;
  }

  // The Motif hints are five longs (flags, functions, decorations, input mode, status); flag bit 2
  // marks the decorations field as set.
  std::optional<long> motif_decorations(::Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> value;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_MOTIF_WM_HINTS", False), 0, 5, False,
                           AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data) {
      auto* fields = reinterpret_cast<long*>(data);
      if (n >= 3 && (fields[0] & 2)) value = fields[2];
      XFree(data);
    }
    return value;
  }

  // Owned; closed in the destructor if it opened.
  Display* display_;
};

// ---- D-Bus ---------------------------------------------------------------------------------------

GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* params) {
  // Synchronous with a 5-second timeout; errors are discarded and give nullptr. The floating
  // params variant is consumed by the call.
  return g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, params, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// Properties.Get answers "(v)"; the inner variant is unwrapped and owned by the caller, nullptr on
// any failure.
GVariant* property(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
                   const char* name) {
  GVariant* reply =
      call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
  if (!reply) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  g_variant_unref(reply);
  return inner;
}

// Any failed call reads as not owned.
bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameHasOwner", g_variant_new("(s)", name.c_str()));
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  return owned;
}

// The watcher's list of registered items; empty if the watcher does not answer. "&s" borrows each
// string, so it is copied before the variant is released.
std::vector<std::string> registered_items(GDBusConnection* bus) {
  std::vector<std::string> items;
  GVariant* v = property(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
  if (!v) return items;
  GVariantIter it;
  const gchar* entry;
  g_variant_iter_init(&it, v);
  while (g_variant_iter_next(&it, "&s", &entry))
    items.emplace_back(entry);
  g_variant_unref(v);
  return items;
}

// ---- the fixture ---------------------------------------------------------------------------------

class ShellGuiTest : public ::testing::Test {
 protected:
  // Each test gets a fresh tree from mkdtemp: the app folder, its own HOME and each XDG folder,
  // and a copy of the built executable with the recording script beside it.
  void SetUp() override {
    char pattern[] = "/tmp/kestro-shell-gui-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    app_dir_ = root_ / "app";
    for (const char* sub : {"app", "home", "data", "config", "cache", "state", "runtime"})
      fs::create_directories(root_ / sub);
    // The XDG base directory rules require the runtime folder to be private to its owner.
    chmod((root_ / "runtime").c_str(), 0700);
    exe_ = app_dir_ / "kestro-database-backup";
    fs::copy_file(KESTRO_SHELL_EXE, exe_);
    {
      std::ofstream service(app_dir_ / "kestro-api");
      service << kStandInService;
    }
    // owner_all makes the script executable, or the shell could not start it.
    fs::permissions(app_dir_ / "kestro-api", fs::perms::owner_all);

    // The environment is built from nothing, so the shell sees only these folders and PATH, plus
    // the display, session bus and rendering settings below, passed on only when set.
    env_ = {"HOME=" + (root_ / "home").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_STATE_HOME=" + (root_ / "state").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WEBKIT_DISABLE_DMABUF_RENDERER",
                             "NO_AT_BRIDGE", "GDK_BACKEND"})
      if (const char* value = std::getenv(name)) env_.push_back(std::string(name) + "=" + value);

    ASSERT_TRUE(x_.ok()) << "no X display";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    // The watcher gets the same environment and its own log; the test waits until it owns its bus
    // name, or the shell's tray item would have nowhere to register.
    watcher_ = spawn({"status-notifier-watcher"}, env_, root_ / "watcher.log");
    ASSERT_GT(watcher_, 0);
    ASSERT_TRUE(wait_until([&] { return name_has_owner(bus_, "org.kde.StatusNotifierWatcher"); }, 20s));
  }

  // Order matters: the shell is killed first, then the service, whose id is read from its file
  // when no test recorded it, then the watcher.
  void TearDown() override {
    end_process(shell_);
    if (service_ <= 0) {
      if (auto service = service_pid()) service_ = *service;
    }
    end_process(service_);
    end_process(watcher_);
    // Wait until the bus has let go of the watcher's name, for the next test's own watcher.
    if (bus_) {
      (void)wait_until([&] { return !name_has_owner(bus_, "org.kde.StatusNotifierWatcher"); }, 5s);
      g_object_unref(bus_);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // SIGKILL then a blocking waitpid; the pid is set to -1 so a second call does nothing. Waiting
  // on the service works only because main made this process the subreaper.
  void end_process(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // started_ is taken just before the fork, so timings measured from it include the shell's
  // start-up.
  void launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {exe_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    started_ = Clock::now();
    shell_ = spawn(argv, env_, root_ / "shell-output.txt");
    ASSERT_GT(shell_, 0);
  }

  // The script renames its pid file into place, so the file is either absent, read as empty, or
  // complete.
  std::optional<pid_t> service_pid() {
    std::string text = read_file(app_dir_ / "service.pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

  // The shell's tray item, once the watcher lists it.
  std::string wait_for_tray_item() {
    // The item's bus name holds the shell's pid, e.g. pid 4321 gives
    // "org.kde.StatusNotifierItem-4321-1"; the watcher may list it with an object path after a
    // "/". Empty after 20 seconds means it never registered.
    std::string name = "org.kde.StatusNotifierItem-" + std::to_string(shell_) + "-1";
    std::string found;
    wait_until(
        [&] {
          for (const auto& entry : registered_items(bus_))
            if (entry == name || entry.starts_with(name + "/")) found = name;
          return !found.empty();
        },
        20s);
    return found;
  }

  // Activate with coordinates 0, 0, as a tray host sends for a left click.
  void activate(const std::string& item) {
    GVariant* r = call(bus_, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 0, 0));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }

  // Chooses the tray menu's entry `label` as a host does.
  void choose_menu(const std::string& item, const std::string& label) {
    // The item's Menu property gives the dbusmenu object path; GetLayout from the root (id 0),
    // full depth (-1), all properties.
    GVariant* menu_path = property(bus_, item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
    ASSERT_NE(menu_path, nullptr);
    std::string menu = g_variant_get_string(menu_path, nullptr);
    g_variant_unref(menu_path);
    GVariant* layout = call(bus_, item, menu, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_NE(layout, nullptr);
    std::vector<std::string> labels;
    std::optional<gint32> id;
    guint32 revision;
    GVariant* root;
    // The reply is "(u(ia{sv}av))"; child 2 of the root tuple is the array of children, each a
    // variant wrapping "(ia{sv}av)" with its id first and properties second.
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 child_id;
      g_variant_get_child(child, 0, "i", &child_id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* text = "";
      g_variant_lookup(props, "label", "&s", &text);
      labels.emplace_back(text);
      if (label == text) id = child_id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    // The menu must have exactly these two top-level labels in this order; the matching id is then
    // clicked.
    EXPECT_EQ(labels, (std::vector<std::string>{"Show", "Quit"}));
    ASSERT_TRUE(id.has_value()) << "no menu entry " << label;
    // A busy machine can take long to answer; the default time-out is generous.
    GError* error = nullptr;
    // An Event "clicked" with an int32 0 payload and timestamp 0; the -1 timeout picks the
    // default, and the error text is kept for the assertion.
    GVariant* r =
        g_dbus_connection_call_sync(bus_, item.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    const std::string why = error ? error->message : "";
    if (error) g_error_free(error);
    ASSERT_NE(r, nullptr) << "Event(" << label << "): " << why;
    g_variant_unref(r);
  }

  // Reaps the shell without blocking and returns its exit code, or 128 plus the signal number,
  // e.g. 137 for SIGKILL. Clearing shell_ keeps TearDown from killing a reaped pid.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    std::optional<int> code;
    wait_until(
        [&] {
          int status = 0;
          if (waitpid(shell_, &status, WNOHANG) != shell_) return false;
          shell_ = -1;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        timeout);
    return code;
  }

  // The service got exactly "--port", a port, "--token", a token of 32 letters and digits.
  void expect_service_command_line() {
    // Four lines in all. The port must be 1 to 5 digits with no leading zero and at most 65535, so
    // "0" and "08080" both fail; the token must be 32 ASCII letters or digits.
    ASSERT_TRUE(wait_until([&] { return fs::exists(app_dir_ / "service-args.txt"); }, 10s));
    std::vector<std::string> lines;
    std::istringstream in(read_file(app_dir_ / "service-args.txt"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << read_file(app_dir_ / "service-args.txt");
    EXPECT_EQ(lines[0], "--port");
    EXPECT_EQ(lines[2], "--token");
    const std::string& port = lines[1];
    ASSERT_FALSE(port.empty());
    EXPECT_NE(port[0], '0');
    EXPECT_LE(port.size(), 5u);
    for (char c : port)
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << port;
    EXPECT_LE(std::stol(port), 65535);
    const std::string& token = lines[3];
    EXPECT_EQ(token.size(), 32u);
    for (char c : token)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << token;
  }

  // The service pid is stored first so TearDown can kill it if a check fails. Quit must end the
  // shell with status 0 within 15 seconds and the service within 5 more.
  void expect_quit_ends_everything(const std::string& item) {
    auto service = service_pid();
    ASSERT_TRUE(service.has_value());
    service_ = *service;
    EXPECT_FALSE(process_ended(*service));
    choose_menu(item, "Quit");
    auto code = wait_for_exit(15s);
    ASSERT_TRUE(code.has_value()) << "the shell did not end after Quit";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(wait_until([&] { return process_ended(*service); }, 5s)) << "the service still runs";
    // Orphaned to us (we are the subreaper): collect it.
    if (process_ended(*service)) {
      waitpid(*service, nullptr, 0);
      service_ = -1;
    }
  }

  fs::path root_, app_dir_, exe_;
  std::vector<std::string> env_;
  XView x_;
  GDBusConnection* bus_ = nullptr;
  // -1 means no process to end; service_ is filled only once its pid is known.
  pid_t watcher_ = -1, shell_ = -1, service_ = -1;
  // Launch time, the base for the hand-over timing checks.
  Clock::time_point started_;
};

// Runs the normal start: splash first, main later, the service and tray up, a window-manager close
// that only hides, tray activation that shows again, the autostart entry, then Quit.
TEST_F(ShellGuiTest, SplashThenMainWindowAndQuitEndsProgramAndService) {
  launch();

  // The splash comes at once: 430 x 300, frameless, above other windows; "main" is not shown.
  std::optional<XWin> splash;
  // The shell's output is printed if the splash never shows, since start-up errors end up there.
  ASSERT_TRUE(wait_until(
      [&] {
        splash = x_.find(shell_, kSplashTitle);
        return splash && splash->viewable;
      },
      15s))
      << read_file(root_ / "shell-output.txt");
  auto splash_seen = Clock::now();
  EXPECT_EQ(splash->width, 430);
  EXPECT_EQ(splash->height, 300);
  EXPECT_TRUE(splash->above);
  EXPECT_EQ(splash->decorations, 0L);
  auto main = x_.find(shell_, kMainTitle);
  EXPECT_FALSE(main && main->viewable);

  expect_service_command_line();
  std::string item = wait_for_tray_item();
  ASSERT_FALSE(item.empty()) << "the tray item did not register";

  // About four seconds after set-up the main window replaces the splash.
  ASSERT_TRUE(wait_until(
      [&] {
        main = x_.find(shell_, kMainTitle);
        return main && main->viewable;
      },
      20s));
  auto waited = Clock::now() - started_;
  // The main window may appear no sooner than 3.5 seconds after launch, and at least 2 seconds
  // after the splash was first seen.
  EXPECT_GE(waited, 3500ms) << "the main window came before the hand-over delay";
  EXPECT_GE(Clock::now() - splash_seen, 2000ms);
  EXPECT_EQ(main->width, 1000);
  EXPECT_EQ(main->height, 700);
  EXPECT_EQ(main->decorations, 0L);
  EXPECT_FALSE(main->above);
  EXPECT_TRUE(wait_until(
      [&] {
        auto s = x_.find(shell_, kSplashTitle);
        return !s || !s->viewable;
      },
      5s));

  // A close from the window manager hides the window; the program and the tray stay.
  x_.request_close(main->id);
  EXPECT_TRUE(wait_until(
      [&] {
        auto m = x_.find(shell_, kMainTitle);
        return m && !m->viewable;
      },
      5s));
  EXPECT_FALSE(process_ended(shell_));
  activate(item);
  EXPECT_TRUE(wait_until(
      [&] {
        auto m = x_.find(shell_, kMainTitle);
        return m && m->viewable;
      },
      5s));

  // The start-at-login entry of this copy, with the option that starts it without a window.
  bool entry_found = false;
  // The start-at-login entry lands under the test's XDG_CONFIG_HOME; it must name this copy's path
  // and carry "--minimized".
  for (const auto& file : fs::directory_iterator(root_ / "config" / "autostart")) {
    std::string text = read_file(file.path());
    entry_found = entry_found || (text.find(exe_.string()) != std::string::npos &&
                                  text.find("--minimized") != std::string::npos);
  }
  EXPECT_TRUE(entry_found);

  expect_quit_ends_everything(item);
  // The shell's output must not contain "sidecar".
  EXPECT_EQ(read_file(root_ / "shell-output.txt").find("sidecar"), std::string::npos);
}

// A "--minimized" start must show no window at all, even after the point at which a normal start
// shows main, until the tray is activated.
TEST_F(ShellGuiTest, MinimizedStartShowsNothingUntilTheTrayIsClicked) {
  launch({"--minimized"});
  std::string item = wait_for_tray_item();
  ASSERT_FALSE(item.empty()) << read_file(root_ / "shell-output.txt");
  expect_service_command_line();

  // Set-up has run (the tray is there): from now on nothing is on screen, also after the
  // moment the hand-over would have shown "main".
  EXPECT_TRUE(wait_until([&] { return !x_.any_viewable(shell_); }, 3s));
  // Polls every 200 ms until 6 seconds after launch, past the 3.5-second hand-over seen in a
  // normal start.
  auto until = started_ + 6s;
  while (Clock::now() < until) {
    ASSERT_FALSE(x_.any_viewable(shell_)) << "a window was shown";
    std::this_thread::sleep_for(200ms);
  }

  // A left click on the icon (a host's Activate) shows the main window.
  activate(item);
  std::optional<XWin> main;
  ASSERT_TRUE(wait_until(
      [&] {
        main = x_.find(shell_, kMainTitle);
        return main && main->viewable;
      },
      10s));
  // Activation shows main at its full 1000 × 700, and the splash is never shown.
  EXPECT_EQ(main->width, 1000);
  EXPECT_EQ(main->height, 700);
  auto splash = x_.find(shell_, kSplashTitle);
  EXPECT_FALSE(splash && splash->viewable);

  expect_quit_ends_everything(item);
}

}  // namespace

// PR_SET_CHILD_SUBREAPER makes orphaned descendants, such as the service once the shell dies,
// reparent to this process, so waitpid and the zombie check see them; it is set before any test
// spawns.
int main(int argc, char** argv) {
  // The service outlives the shell it was started by; as subreaper we can reap it by its id.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
