#pragma once
// Native dialogs for the page: message boxes (with OK, or OK and Cancel), a folder picker and a
// save-file picker.
#include <string>

#include "desk/plugin.hpp"

namespace desk {

class DialogPlugin : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  bool handle(const std::string& command, Invocation& call) override;
};

}  // namespace desk
