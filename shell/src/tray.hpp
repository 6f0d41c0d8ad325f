#pragma once
// The tray icon with Show and Quit: a left click or Show brings "main" back, Quit ends the
// service and the program.
#include "desk/app.hpp"
#include "desk/tray.hpp"

namespace kestro {

desk::Status build_tray(desk::App& app);
void handle_tray_menu_event(desk::App& app, const desk::MenuEvent& event);
void handle_tray_icon_event(desk::TrayIcon& tray, const desk::TrayIconEvent& event);

}  // namespace kestro
