#pragma once
// A handle of one window, found by its label. Handles may be used from any thread: every
// operation is carried out on the UI thread. A handle whose window is gone answers errors.
#include <memory>
#include <string>

#include "desk/expected.hpp"

namespace desk {

class AppCore;

enum class WindowOp {
  Show,
  Hide,
  Close,  // a close request: posted to the event loop, passes the window-event listeners
  SetFocus,
  Minimize,
  Maximize,
  Unmaximize,
  ToggleMaximize,
  StartDragging,
};

class Window {
 public:
  Window(std::shared_ptr<AppCore> app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

  const std::string& label() const { return label_; }

  Status show() const { return apply(WindowOp::Show); }
  Status hide() const { return apply(WindowOp::Hide); }
  Status close() const { return apply(WindowOp::Close); }
  Status set_focus() const { return apply(WindowOp::SetFocus); }
  Status minimize() const { return apply(WindowOp::Minimize); }
  Status maximize() const { return apply(WindowOp::Maximize); }
  Status unmaximize() const { return apply(WindowOp::Unmaximize); }
  Status toggle_maximize() const { return apply(WindowOp::ToggleMaximize); }
  Status start_dragging() const { return apply(WindowOp::StartDragging); }

  Status apply(WindowOp op) const;

 private:
  std::shared_ptr<AppCore> app_;
  std::string label_;
};

}  // namespace desk
