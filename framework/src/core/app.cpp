/*
 * Implements the shared application object and the thin handles over it. AppCore keeps the labels
 * of created windows under a mutex, routes window operations to the backend, and runs the window
 * event listeners. App, Window, TrayIcon and Invocation hold a shared pointer to that core and
 * forward their calls to it. A close is never applied directly: it is posted, offered to the
 * listeners as a CloseRequested event, and carried out only if no listener prevented it.
 */
#include "app_core.hpp"

namespace desk {

// ---- AppCore ----------------------------------------------------------------------------------

bool AppCore::has_window(std::string_view label) const {
  // The lock guards windows_ against add_window running on another thread; the lookup is a linear
  // scan, and a label added twice still simply matches.
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w == label) return true;
  return false;
}

void AppCore::add_window(std::string label) {
  std::lock_guard lock(windows_mutex_);
  windows_.push_back(std::move(label));
}

Status AppCore::apply(const std::string& label, WindowOp op) {
  if (!has_window(label)) return make_error("window not found: " + label);
  // The posted tasks capture this shared pointer, so the core stays alive until the task has run
  // even if every App handle is released first.
  auto self = shared_from_this();
  if (op == WindowOp::Close) {
    // A close is a request: it always goes through the event loop and the listeners, which may
    // refuse it, after the current callback has returned.
    backend->post([self, label] {
      // emit_window_event returns true when a listener prevented the close, so the backend closes
      // the window only on false.
      if (!self->emit_window_event(label, WindowEventKind::CloseRequested))
        (void)self->backend->window_op(label, WindowOp::Close);
    });
    return {};
  }
  // On the UI thread the operation runs at once and its status reaches the caller; from any other
  // thread it is posted, and the caller gets success whatever the backend later reports.
  if (backend->on_ui_thread()) return backend->window_op(label, op);
  backend->post([self, label, op] { (void)self->backend->window_op(label, op); });
  return {};
}

bool AppCore::emit_window_event(const std::string& label, WindowEventKind kind) {
  WindowEvent event(kind);
  Window window(shared_from_this(), label);
  for (auto& listener : listeners) {
    try {
      listener(window, event);
    } catch (...) {
      // A listener's failure must not cross into the platform's callback.
    }
  }
  // Only a CloseRequested event can report prevention; for every other kind the result is false.
  return kind == WindowEventKind::CloseRequested && event.close_prevented();
}

Plugin* AppCore::find_plugin(std::string_view name) const {
  for (const auto& p : plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

// ---- App --------------------------------------------------------------------------------------

StateRegistry& App::state() const { return core_->state; }

std::optional<Window> App::get_window(std::string_view label) const {
  if (!core_->has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

void App::exit(int code) const { core_->backend->quit(code); }
Runtime& App::runtime() const { return *core_->runtime; }
const AppDefinition& App::definition() const { return core_->definition; }
const std::vector<std::string>& App::args() const { return core_->args; }
Backend& App::backend() const { return *core_->backend; }
void App::dispatch(Invocation call) const { core_->dispatch(std::move(call)); }
bool App::emit_window_event(const std::string& label, WindowEventKind kind) const {
  return core_->emit_window_event(label, kind);
}

Status Window::apply(WindowOp op) const { return app_->apply(label_, op); }

App TrayIcon::app() const { return App(core_); }
App Invocation::app() const { return App(core); }

}  // namespace desk
