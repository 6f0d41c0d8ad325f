#pragma once
// The application behind every App handle. Internal to the framework.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desk/app.hpp"

namespace desk {

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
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

  // ---- BackendHost ----
  const AppDefinition& app_definition() const override { return definition; }
  Runtime& app_runtime() const override { return *runtime; }
  void dispatch(Invocation call) override;
  bool emit_window_event(const std::string& label, WindowEventKind kind) override;
  void add_window(std::string label) override;
  std::shared_ptr<const void> hold() override { return shared_from_this(); }

  bool has_window(std::string_view label) const;
  Status apply(const std::string& label, WindowOp op);
  Plugin* find_plugin(std::string_view name) const;

 private:
  mutable std::mutex windows_mutex_;
  std::vector<std::string> windows_;
};

// The framework's own command modules ("window", "path", "app", ...).
std::vector<std::unique_ptr<Plugin>> make_core_modules();

}  // namespace desk
