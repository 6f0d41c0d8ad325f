#pragma once
// Windows are never closed, only hidden: the tray brings "main" back and Quit ends the program.
#include "desk/app.hpp"

namespace kestro {

// Refuses every close request and hides the window instead.
void handle_window_event(const desk::Window& window, desk::WindowEvent& event);

}  // namespace kestro
