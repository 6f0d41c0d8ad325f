#pragma once
// What a windowing backend provides to the framework core, and the little of the application a
// backend may ask for. The GTK backend and the in-memory mock backend implement it; nothing
// above the framework talks to a backend directly except through App.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/command.hpp"
#include "desk/definition.hpp"
#include "desk/events.hpp"
#include "desk/expected.hpp"
#include "desk/runtime.hpp"
#include "desk/tray.hpp"
#include "desk/window.hpp"
#include "desk/window_config.hpp"

namespace desk {

// The application as its backend sees it.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual const AppDefinition& app_definition() const = 0;
  virtual Runtime& app_runtime() const = 0;
  // Routes one page call: the grant, then a plugin or the application's handler. UI thread.
  virtual void dispatch(Invocation call) = 0;
  // Delivers a window event to the listeners; true when a close was refused. UI thread.
  virtual bool emit_window_event(const std::string& label, WindowEventKind kind) = 0;
  // Makes a window the backend built on its own (for an automation session) known to the app.
  virtual void add_window(std::string label) = 0;
  // Keeps the application alive for as long as the handle lives, for work that ends later.
  virtual std::shared_ptr<const void> hold() = 0;
};

struct MessageDialogSpec {
  std::string message;
  std::optional<std::string> title;
  std::string kind = "info";  // "info", "warning", "error"
  bool ok_cancel = false;     // OK and Cancel, else OK only
  std::string parent_label;
};

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogSpec {
  bool directory = false;  // pick a folder (open) rather than a file
  bool save = false;       // a save picker
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileDialogFilter> filters;
  std::string parent_label;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Prepares the platform; an error when it cannot run (no display, say).
  virtual Status init(BackendHost& host) = 0;
  // Builds one window with its webview and starts loading its page. UI thread.
  virtual Status create_window(const WindowConfig& config) = 0;
  // Carries out one operation on a window. UI thread. Close here means: destroy the window
  // (the close request has already passed the listeners).
  virtual Status window_op(const std::string& label, WindowOp op) = 0;

  // Runs `task` on the UI thread, after the current callback returns. Any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_ui_thread() const = 0;
  // Runs the event loop until quit(); returns the exit code. UI thread.
  virtual int run_loop() = 0;
  virtual void quit(int code) = 0;

  // Tray: validating entries and menus may fail on a platform; building the icon may fail.
  virtual Status check_menu_item(const MenuItem& item) {
    (void)item;
    return {};
  }
  virtual Status check_menu(const Menu& menu) {
    (void)menu;
    return {};
  }
  virtual Expected<std::shared_ptr<TrayBackendHandle>> create_tray(TrayBackendSpec spec) = 0;

  // Native dialogs; the callbacks run on the UI thread.
  virtual void message_dialog(MessageDialogSpec spec, std::function<void(bool ok)> done) = 0;
  virtual void file_dialog(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) = 0;
  // Opens an address in the user's browser or mail program.
  virtual Status open_uri(const std::string& uri) = 0;
};

}  // namespace desk
