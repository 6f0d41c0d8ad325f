/*
 * Any close request is cancelled and the window is hidden; other window events pass through
 * untouched.
 */
#include "close_rule.hpp"

namespace kestro {

void handle_window_event(const desk::Window& window, desk::WindowEvent& event) {
  if (event.kind() != desk::WindowEventKind::CloseRequested) return;
  (void)window.hide();
  event.prevent_close();
}

}  // namespace kestro
