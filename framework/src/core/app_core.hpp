#pragma once
// The application behind every App handle. Internal to the framework.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desk/app.hpp"

namespace desk {

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppDefinition definition;
  StateRegistry state;
  std::shared_ptr<Backend> backend;
  Runtime* runtime = nullptr;
  std::vector<std::string> args;
  std::vector<std::unique_ptr<Plugin>> plugins;  // the application's, then the core modules
  CommandHandler handler;
  std::vector<WindowEventListener> listeners;

  App app() { return App(shared_from_this()); }

  bool has_window(std::string_view label) const;
  void add_window(std::string label);
  Status apply(const std::string& label, WindowOp op);
  void dispatch(Invocation call);
  bool emit_window_event(const std::string& label, WindowEventKind kind);
  Plugin* find_plugin(std::string_view name) const;

 private:
  mutable std::mutex windows_mutex_;
  std::vector<std::string> windows_;
};

// The framework's own command modules ("window", "path", "app", ...).
std::vector<std::unique_ptr<Plugin>> make_core_modules();

}  // namespace desk
