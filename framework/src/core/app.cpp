#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>

#include "app_core.hpp"

namespace desk {

// ---- AppCore ----------------------------------------------------------------------------------

bool AppCore::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w == label) return true;
  return false;
}

void AppCore::add_window(std::string label) {
  std::lock_guard lock(windows_mutex_);
  windows_.push_back(std::move(label));
}

Status AppCore::apply(const std::string& label, WindowOp op) {
  if (!has_window(label)) return make_error("window not found: " + label);
  auto self = shared_from_this();
  if (op == WindowOp::Close) {
    // A close is a request: it always goes through the event loop and the listeners, which may
    // refuse it, after the current callback has returned.
    backend->post([self, label] {
      if (!self->emit_window_event(label, WindowEventKind::CloseRequested))
        (void)self->backend->window_op(label, WindowOp::Close);
    });
    return {};
  }
  if (backend->on_ui_thread()) return backend->window_op(label, op);
  backend->post([self, label, op] { (void)self->backend->window_op(label, op); });
  return {};
}

bool AppCore::emit_window_event(const std::string& label, WindowEventKind kind) {
  WindowEvent event(kind);
  Window window(shared_from_this(), label);
  for (auto& listener : listeners) {
    try {
      listener(window, event);
    } catch (...) {
      // A listener's failure must not cross into the platform's callback.
    }
  }
  return kind == WindowEventKind::CloseRequested && event.close_prevented();
}

Plugin* AppCore::find_plugin(std::string_view name) const {
  for (const auto& p : plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

void AppCore::dispatch(Invocation call) {
  call.core = shared_from_this();
  auto responder = call.responder;
  if (!responder) return;
  const std::string name = call.name;
  try {
    const CommandGrant& grant = definition.grant;
    if (needs_check(grant, name, call.origin)) {
      auto entries = check_command(grant, name, call.window_label, call.webview_label, call.origin);
      if (!entries) {
        responder->reject_text(refusal_text(name));
        return;
      }
      call.grants = std::move(*entries);
    }
    constexpr std::string_view kPrefix = "plugin:";
    if (name.starts_with(kPrefix)) {
      auto bar = name.find('|', kPrefix.size());
      if (bar != std::string::npos) {
        std::string module = name.substr(kPrefix.size(), bar - kPrefix.size());
        std::string command = name.substr(bar + 1);
        if (Plugin* plugin = find_plugin(module)) {
          if (plugin->handle(command, call)) return;
        }
      }
      responder->reject_text(not_found_text(name));
      return;
    }
    if (handler && handler(call)) return;
    responder->reject_text(not_found_text(name));
  } catch (const std::exception& e) {
    responder->reject_text(e.what());
  } catch (...) {
    responder->reject_text("command " + name + " failed");
  }
}

// ---- App --------------------------------------------------------------------------------------

StateRegistry& App::state() const { return core_->state; }

std::optional<Window> App::get_window(std::string_view label) const {
  if (!core_->has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

void App::exit(int code) const { core_->backend->quit(code); }
Runtime& App::runtime() const { return *core_->runtime; }
const AppDefinition& App::definition() const { return core_->definition; }
const std::vector<std::string>& App::args() const { return core_->args; }
Backend& App::backend() const { return *core_->backend; }
void App::dispatch(Invocation call) const { core_->dispatch(std::move(call)); }
bool App::emit_window_event(const std::string& label, WindowEventKind kind) const {
  return core_->emit_window_event(label, kind);
}

Status Window::apply(WindowOp op) const { return app_->apply(label_, op); }

App TrayIcon::app() const { return App(core_); }
App Invocation::app() const { return App(core); }

// ---- Builder ----------------------------------------------------------------------------------

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventListener listener) {
  listeners_.push_back(std::move(listener));
  return *this;
}
Builder& Builder::runtime(Runtime& runtime) {
  runtime_ = &runtime;
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

Expected<App> Builder::build(AppDefinition definition, std::shared_ptr<Backend> backend) {
  auto core = std::make_shared<AppCore>();
  core->definition = std::move(definition);
  core->backend = std::move(backend);
  core->runtime = runtime_ ? runtime_ : &global_runtime();
  core->args = args_ ? *args_ : process_arguments();
  core->handler = std::move(handler_);
  core->listeners = std::move(listeners_);
  core->plugins = std::move(plugins_);
  for (auto& module : make_core_modules()) core->plugins.push_back(std::move(module));

  if (auto st = core->backend->init(*core); !st) return st.error();

  App app = core->app();
  for (auto& plugin : core->plugins) {
    if (auto st = plugin->initialize(app); !st)
      return make_error("plugin " + plugin->name() + " failed to initialize: " + st.error().message);
  }
  for (const WindowConfig& config : core->definition.config.windows) {
    if (!config.create) continue;
    if (auto st = core->backend->create_window(config); !st)
      return make_error("failed to create window " + config.label + ": " + st.error().message);
    core->add_window(config.label);
  }
  if (core->definition.assets) core->definition.assets->setup();
  if (setup_) {
    if (auto st = setup_(app); !st) return st.error();
  }
  return app;
}

Expected<int> Builder::run(AppDefinition definition, std::shared_ptr<Backend> backend) {
  auto app = build(std::move(definition), backend);
  if (!app) return app.error();
  return backend->run_loop();
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

}  // namespace desk
