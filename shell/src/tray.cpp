/*
 * Puts the tray icon in place with a two-item menu and routes its events: Show or a left click on
 * the icon brings "main" forward, and Quit stops the service and exits with status 0.
 */
#include "tray.hpp"

#include "service.hpp"
#include "startup.hpp"

namespace kestro {
namespace {

// Does nothing when no window is labelled "main".
void show_main(const desk::App& app) {
  if (auto main = app.get_window(kMainLabel)) {
    (void)main->show();
    (void)main->set_focus();
  }
}

}  // namespace

desk::Status build_tray(desk::App& app) {
  // "quit" is made first; the menu lists Show above Quit.
  auto quit = desk::MenuItem::create(app, "quit", "Quit", true, std::nullopt);
  if (!quit) return quit.error();
  auto show = desk::MenuItem::create(app, "show", "Show", true, std::nullopt);
  if (!show) return show.error();
  auto menu = desk::Menu::create(app, {show.value(), quit.value()});
  if (!menu) return menu.error();

  const auto& icon = app.definition().default_window_icon;
  // Without a default window icon no tray is built and set-up gets this error.
  if (!icon) return desk::make_error("the application definition has no default window icon");

  auto tray = desk::TrayIconBuilder()
                  .menu(menu.value())
                  .icon(desk::Image::copy_of(*icon))
                  .on_menu_event(handle_tray_menu_event)
                  .on_tray_icon_event(handle_tray_icon_event)
                  .build(app);
  if (!tray) return tray.error();
  return {};
}

void handle_tray_menu_event(desk::App& app, const desk::MenuEvent& event) {
  // The ids tested here are the ones given to MenuItem::create in build_tray; stop_service runs
  // before exit.
  if (event.id == "quit") {
    stop_service(app);
    app.exit(0);
  } else if (event.id == "show") {
    show_main(app);
  }
}

void handle_tray_icon_event(desk::TrayIcon& tray, const desk::TrayIconEvent& event) {
  if (event.kind == desk::TrayIconEvent::Kind::Click && event.button == desk::MouseButton::Left)
    show_main(tray.app());
}

}  // namespace kestro
