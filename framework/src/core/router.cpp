// The one way in for page calls: the command grant, then a plugin or the application's handler,
// and every result, error or exception out as one resolve or reject.
#include <exception>

#include "app_core.hpp"

namespace desk {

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

}  // namespace desk
