#pragma once
#include <string>

#include "desk/command.hpp"
#include "desk/expected.hpp"

namespace desk {

class App;

// A plugin serves the page commands "plugin:" + name() + "|" + command, and may register its
// own service in the managed state when the application is built.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called once, on the UI thread, before any window exists.
  virtual Status initialize(App& app) {
    (void)app;
    return {};
  }
  // A call that passed the grant. Returns false when the plugin has no such command.
  virtual bool handle(const std::string& command, Invocation& call) {
    (void)command;
    (void)call;
    return false;
  }
};

}  // namespace desk
