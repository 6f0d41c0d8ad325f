#pragma once
// The application builder and the application handle that set-up hooks, handlers and plugins
// receive.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/backend.hpp"
#include "desk/command.hpp"
#include "desk/definition.hpp"
#include "desk/events.hpp"
#include "desk/expected.hpp"
#include "desk/plugin.hpp"
#include "desk/runtime.hpp"
#include "desk/state.hpp"
#include "desk/window.hpp"

namespace desk {

class AppCore;

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  StateRegistry& state() const;
  template <class T>
  bool manage(T value) const {
    return state().manage(std::move(value));
  }

  // The window with that label, or nothing.
  std::optional<Window> get_window(std::string_view label) const;
  // Ends the event loop; the process exits with `code`.
  void exit(int code) const;
  Runtime& runtime() const;
  const AppDefinition& definition() const;
  // The process arguments, the program path first.
  const std::vector<std::string>& args() const;
  Backend& backend() const;
  // Routes one page call: the grant, then a plugin or the application's handler. UI thread.
  void dispatch(Invocation call) const;
  // Delivers a window event to the listeners; true when a close was refused. UI thread.
  bool emit_window_event(const std::string& label, WindowEventKind kind) const;

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<AppCore> core_;
};

using SetupHook = std::function<Status(App& app)>;
using WindowEventListener = std::function<void(const Window& window, WindowEvent& event)>;

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventListener listener);
  // Defaults: the process-wide runtime, and the arguments of this process.
  Builder& runtime(Runtime& runtime);
  Builder& args(std::vector<std::string> args);

  // Creates the windows of the definition in order, runs the asset provider's set-up and then
  // the set-up hook, all on the calling thread, which becomes the UI thread. An error when the
  // backend cannot run or a step fails.
  Expected<App> build(AppDefinition definition, std::shared_ptr<Backend> backend);
  // build(), then the backend's event loop until exit; the exit code.
  Expected<int> run(AppDefinition definition, std::shared_ptr<Backend> backend);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler handler_;
  SetupHook setup_;
  std::vector<WindowEventListener> listeners_;
  Runtime* runtime_ = nullptr;
  std::optional<std::vector<std::string>> args_;
};

// The arguments this process was started with, the program path first.
std::vector<std::string> process_arguments();

}  // namespace desk
