// The framework's own command modules. The window module acts on the calling window.
#include <map>

#include "app_core.hpp"

namespace desk {
namespace {

class WindowModule final : public Plugin {
 public:
  std::string name() const override { return "window"; }
  bool handle(const std::string& command, Invocation& call) override {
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
    auto it = ops.find(command);
    if (it == ops.end()) {
      call.responder->reject_text("Command " + call.name + " is not available on this platform");
      return true;
    }
    auto window = call.app().get_window(call.window_label);
    if (!window) {
      call.responder->reject_text("window not found: " + call.window_label);
      return true;
    }
    if (auto st = window->apply(it->second); !st) call.responder->reject_text(st.error().message);
    else call.responder->resolve("null");
    return true;
  }
};

}  // namespace

std::vector<std::unique_ptr<Plugin>> make_core_modules() {
  std::vector<std::unique_ptr<Plugin>> modules;
  modules.push_back(std::make_unique<WindowModule>());
  return modules;
}

}  // namespace desk
