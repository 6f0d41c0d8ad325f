// The command grant of the program's pages: which framework and plugin commands the page in the
// window "main" may call. The splash window gets nothing; the program's own commands
// (get_api_config, api_request) are not in the grant and skip the check from our own pages.
#include "grant.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

namespace {

struct ModuleCommands {
  std::string_view module;
  std::vector<std::string_view> commands;
};

// The default command sets of the framework's modules and of the dialog and launcher plugins,
// the window controls of the frameless title bar, and the secret plugin behind the saved
// profiles' passwords. The start-at-login plugin gets nothing: a page must never be able to
// change the login registration.
const std::array<ModuleCommands, 12>& granted_commands() {
  static const std::array<ModuleCommands, 12> table = {{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "desk_version", "version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"secret", {"protect", "restore"}},
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "show",
        "start_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize"}},
  }};
  return table;
}

}  // namespace

desk::CommandGrant build_command_grant() {
  desk::GrantEntry main_only;
  main_only.local = true;
  main_only.windows = {"main"};

  desk::CommandGrant grant;
  for (const ModuleCommands& module : granted_commands())
    for (std::string_view command : module.commands)
      grant.allowed["plugin:" + std::string(module.module) + "|" + std::string(command)] = {main_only};
  grant.app_permissions = false;
  return grant;
}

}  // namespace kestro
