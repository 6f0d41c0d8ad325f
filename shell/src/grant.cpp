// Placeholder until the full grant lands: the window controls of the main page's title bar.
#include "grant.hpp"

namespace kestro {

desk::CommandGrant build_command_grant() {
  desk::CommandGrant grant;
  desk::GrantEntry entry;
  entry.windows = {"main"};
  for (const char* key : {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
                          "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"})
    grant.allowed[key] = {entry};
  return grant;
}

}  // namespace kestro
