/*
 * Makes menu items, menus and tray icons through the application's backend. Each create method
 * builds the value and returns the backend's check error in place of it. TrayIconBuilder::build
 * copies the builder's settings into a backend spec, wraps the handlers so each call gets an App
 * or TrayIcon bound to the shared core, and then asks the backend to create the tray.
 */
#include "desk/tray.hpp"

#include "app_core.hpp"

namespace desk {

Expected<MenuItem> MenuItem::create(App& app, std::string id, std::string text, bool enabled,
                                    std::optional<std::string> accelerator) {
  MenuItem item{std::move(id), std::move(text), enabled, std::move(accelerator)};
  if (auto st = app.backend().check_menu_item(item); !st) return st.error();
  return item;
}

Expected<Menu> Menu::create(App& app, std::vector<MenuItem> items) {
  Menu menu{std::move(items)};
  if (auto st = app.backend().check_menu(menu); !st) return st.error();
  return menu;
}

Expected<TrayIcon> TrayIconBuilder::build(App& app) {
  auto core = app.core();
  TrayBackendSpec spec;
  spec.menu = spec_.menu;
  spec.icon = spec_.icon;
  spec.tooltip = spec_.tooltip;
  spec.title = spec_.title;
  // The icon lives until the process ends, so its handlers keep the application alive with it.
  if (spec_.on_menu_event) {
    spec.on_menu_event = [core, handler = spec_.on_menu_event](const MenuEvent& event) {
      App a(core);
      handler(a, event);
    };
  }
  // The icon handler needs the handle, which exists only once create_tray returns, so it captures
  // a shared slot that is filled below. Until then the slot holds an empty pointer.
  auto handle_slot = std::make_shared<std::shared_ptr<TrayBackendHandle>>();
  if (spec_.on_icon_event) {
    spec.on_icon_event = [core, handle_slot, handler = spec_.on_icon_event](const TrayIconEvent& event) {
      TrayIcon icon(core, *handle_slot);
      handler(icon, event);
    };
  }
  auto handle = app.backend().create_tray(std::move(spec));
  if (!handle) return handle.error();
  *handle_slot = handle.value();
  return TrayIcon(core, handle.value());
}

}  // namespace desk
