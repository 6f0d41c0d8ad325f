// The framework's own command modules. The window module acts on the calling window; the path
// module answers from the user's folders and plain path arithmetic; the other modules exist so
// that a granted command of theirs gets a clear answer rather than "not found".
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_core.hpp"
#include "desk/paths.hpp"

namespace desk {

// The framework's own version, answered by "plugin:app|desk_version".
static constexpr std::string_view kDeskVersion = "0.1.0";

namespace {

// The one refusal text for any command a module cannot serve here, naming the full command taken
// from the call.
std::string not_available(const Invocation& call) {
  return "Command " + call.name + " is not available on this platform";
}

std::string json_text(const nlohmann::json& value) { return value.dump(); }

// The argument `field` of a call as a text, or the error that names what is wrong.
Expected<std::string> string_arg(const Invocation& call, const char* field, std::string_view command) {
  // Args that are not an object count as lacking the field, e.g. resolve_directory without
  // "directory" gives: invalid args `directory` for command `plugin:path|resolve_directory`:
  // missing required key directory.
  if (!call.args.is_object() || !call.args.contains(field))
    return make_error("invalid args `" + std::string(field) + "` for command `" + std::string(command) +
                      "`: missing required key " + field);
  const auto& value = call.args.at(field);
  if (!value.is_string())
    return make_error("invalid args `" + std::string(field) + "` for command `" + std::string(command) +
                      "`: expected a string");
  return value.get<std::string>();
}

Expected<std::vector<std::string>> string_list_arg(const Invocation& call, const char* field,
                                                   std::string_view command) {
  if (!call.args.is_object() || !call.args.contains(field))
    return make_error("invalid args `" + std::string(field) + "` for command `" + std::string(command) +
                      "`: missing required key " + field);
  const auto& value = call.args.at(field);
  if (!value.is_array())
    return make_error("invalid args `" + std::string(field) + "` for command `" + std::string(command) +
                      "`: expected a list of strings");
  std::vector<std::string> out;
  // Each element must be a string; the first that is not fails the whole list, and an empty array
  // gives an empty list.
  for (const auto& piece : value) {
    if (!piece.is_string())
      return make_error("invalid args `" + std::string(field) + "` for command `" + std::string(command) +
                        "`: expected a list of strings");
    out.push_back(piece.get<std::string>());
  }
  return out;
}

// ---- window -----------------------------------------------------------------------------------

class WindowModule final : public Plugin {
 public:
  std::string name() const override { return "window"; }
  bool handle(const std::string& command, Invocation& call) override {
    // Both toggle names map to the same operation. Close is only requested: AppCore posts it and
    // the listeners may prevent it, so the "null" answer means the request was accepted, not that
    // the window closed.
    static const std::map<std::string, WindowOp> ops = {
        {"show", WindowOp::Show},
        {"close", WindowOp::Close},
        {"set_focus", WindowOp::SetFocus},
        {"minimize", WindowOp::Minimize},
        {"maximize", WindowOp::Maximize},
        {"unmaximize", WindowOp::Unmaximize},
        {"toggle_maximize", WindowOp::ToggleMaximize},
        {"internal_toggle_maximize", WindowOp::ToggleMaximize},
        {"start_dragging", WindowOp::StartDragging},
    };
    // Every window command acts on the window that made the call; if that label was never created,
    // the call is refused before the command is even looked up.
    auto window = call.app().get_window(call.window_label);
    if (!window) {
      call.responder->reject_text("window not found: " + call.window_label);
      return true;
    }
    if (auto it = ops.find(command); it != ops.end()) {
      // From the UI thread the backend's status comes back here; from another thread the operation
      // is posted and this reports success regardless of its later outcome.
      if (auto st = window->apply(it->second); !st)
        call.responder->reject_text(st.error().message);
      else
        call.responder->resolve("null");
      return true;
    }
    if (auto value = static_query(command, call)) {
      call.responder->resolve(json_text(*value));
      return true;
    }
    // handle answers every call and returns true, so a window command that is neither an operation
    // nor a static query is refused here rather than passed on.
    call.responder->reject_text(not_available(call));
    return true;
  }

 private:
  // Queries whose answer is fixed by the window's definition: no granted command can change
  // these while the program runs. Queries of live state (visible, maximised, focused, sizes)
  // would need the backend and are not served.
  static std::optional<nlohmann::json> static_query(const std::string& command, const Invocation& call) {
    const AppDefinition& def = call.app().definition();
    // Lists only configured windows that were actually created, in the order of the definition.
    if (command == "get_all_windows") {
      nlohmann::json labels = nlohmann::json::array();
      for (const WindowConfig& w : def.config.windows)
        if (call.app().get_window(w.label)) labels.push_back(w.label);
      return labels;
    }
    const WindowConfig* config = nullptr;
    // If labels repeat, the last matching definition wins; a calling window with no definition
    // gets no query answered and falls through to the refusal.
    for (const WindowConfig& w : def.config.windows)
      if (w.label == call.window_label) config = &w;
    if (!config) return std::nullopt;
    if (command == "is_resizable") return config->resizable;
    if (command == "is_maximizable") return config->maximizable;
    if (command == "is_minimizable") return config->minimizable;
    if (command == "is_closable") return config->closable;
    if (command == "is_decorated") return config->decorations;
    if (command == "title") return config->title;
    return std::nullopt;
  }
};

// ---- path -------------------------------------------------------------------------------------

class PathModule final : public Plugin {
 public:
  std::string name() const override { return "path"; }
  bool handle(const std::string& command, Invocation& call) override {
    static const std::set<std::string> served = {"resolve_directory", "join",    "resolve",     "basename",
                                                 "dirname",           "extname", "is_absolute", "normalize"};
    // A command outside the served set returns false without any answer, unlike the other modules,
    // which refuse it themselves.
    if (!served.contains(command)) return false;
    auto result = serve(command, call);
    if (result)
      call.responder->resolve(json_text(*result));
    else
      call.responder->reject_text(result.error().message);
    return true;
  }

 private:
  static Expected<nlohmann::json> serve(const std::string& command, const Invocation& call) {
    // The full command name used in the error texts, e.g. "plugin:path|join".
    const std::string key = "plugin:path|" + command;
    if (command == "resolve_directory") {
      auto dir = string_arg(call, "directory", key);
      if (!dir) return dir.error();
      auto path = resolve_user_directory(*dir);
      if (!path) return path.error();
      return nlohmann::json(*path);
    }
    if (command == "join" || command == "resolve") {
      auto pieces = string_list_arg(call, "paths", key);
      if (!pieces) return pieces.error();
      return nlohmann::json(command == "join" ? path_join(*pieces) : path_resolve(*pieces));
    }
    // The remaining commands all need a "path" string; normalize is the fallback for whichever
    // served command reaches the end.
    auto path = string_arg(call, "path", key);
    if (!path) return path.error();
    if (command == "basename") {
      std::string ext;
      // ext is optional and ignored when it is not a string, so a wrong type gives the plain base
      // name rather than an error.
      if (call.args.contains("ext") && call.args["ext"].is_string())
        ext = call.args["ext"].get<std::string>();
      return nlohmann::json(path_basename(*path, ext));
    }
    if (command == "dirname") return nlohmann::json(path_dirname(*path));
    if (command == "extname") return nlohmann::json(path_extname(*path));
    if (command == "is_absolute") return nlohmann::json(path_is_absolute(*path));
    return nlohmann::json(path_normalize(*path));
  }
};

// ---- app --------------------------------------------------------------------------------------

class AppModule final : public Plugin {
 public:
  std::string name() const override { return "app"; }
  bool handle(const std::string& command, Invocation& call) override {
    // Answers come from the definition and a fixed version constant, not from the running process;
    // any other command is refused here rather than left unanswered.
    const AppConfig& config = call.app().definition().config;
    nlohmann::json out;
    if (command == "name")
      out = config.product_name;
    else if (command == "version")
      out = config.version;
    else if (command == "identifier")
      out = config.identifier;
    else if (command == "desk_version")
      out = std::string(kDeskVersion);
    else if (command == "supports_multiple_windows")
      out = true;
    else {
      call.responder->reject_text(not_available(call));
      return true;
    }
    call.responder->resolve(json_text(out));
    return true;
  }
};

// A module of the framework with nothing served on this platform: every command of it that
// passed the grant gets the same clear refusal.
class UnavailableModule final : public Plugin {
 public:
  // The name is what the dispatcher matches, so one class serves all six refusing modules.
  explicit UnavailableModule(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool handle(const std::string&, Invocation& call) override {
    call.responder->reject_text(not_available(call));
    return true;
  }

 private:
  std::string name_;
};

}  // namespace

// Returns window, path and app, then the six refusing modules, in that order; build appends them
// after the application's plugins.
std::vector<std::unique_ptr<Plugin>> make_core_modules() {
  std::vector<std::unique_ptr<Plugin>> modules;
  modules.push_back(std::make_unique<WindowModule>());
  modules.push_back(std::make_unique<PathModule>());
  modules.push_back(std::make_unique<AppModule>());
  for (const char* name : {"event", "image", "menu", "resources", "tray", "webview"})
    modules.push_back(std::make_unique<UnavailableModule>(name));
  return modules;
}

}  // namespace desk
