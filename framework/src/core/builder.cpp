/*
 * Collects plugins, a command handler, listeners, a runtime and arguments on a Builder, then moves
 * them into a fresh AppCore in build. build initialises the backend, then each plugin, then
 * creates the configured windows, then sets up the assets and finally runs the setup hook; the
 * first failure stops it and is returned. run builds the app and then hands control to the
 * backend's loop.
 */
#include <fstream>
#include <iterator>

#include "app_core.hpp"

namespace desk {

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
  // Without an explicit runtime or argument list, the global runtime and the process's own command
  // line are used.
  core->runtime = runtime_ ? runtime_ : &global_runtime();
  core->args = args_ ? *args_ : process_arguments();
  core->handler = std::move(handler_);
  core->listeners = std::move(listeners_);
  core->plugins = std::move(plugins_);
  // Core modules follow the application's plugins, so find_plugin, which returns the first name
  // match, prefers an application plugin over a core module of the same name.
  for (auto& module : make_core_modules())
    core->plugins.push_back(std::move(module));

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
    // Only windows whose creation succeeded are recorded, so a definition with create set to false
    // is never found by has_window or get_window.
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
  // The loop's result is returned as the run's value; a failed build returns before the loop
  // starts.
  return backend->run_loop();
}

std::vector<std::string> process_arguments() {
  // /proc/self/cmdline separates arguments with NUL bytes, e.g. "app\0--x\0" yields {"app",
  // "--x"}; a file that cannot be read gives an empty list.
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
  // Every NUL closes an argument, empty ones included; this keeps a trailing text that no NUL
  // closed.
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

}  // namespace desk
