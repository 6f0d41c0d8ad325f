/*
 * An in-memory backend for tests that records windows, trays, dialogs and opened URIs under one
 * mutex, each readable through a copying accessor. Posted tasks queue up and run only on the
 * thread that calls run_pending, run_pending_for or run_loop, and that thread becomes the UI
 * thread. Dialog answers are worked out when the dialog is requested, but their callbacks are
 * posted, so a test must pump tasks to see them. The fail_ fields make chosen operations return
 * errors.
 */
#include "desk/mock.hpp"

namespace desk {

namespace {
class MockTrayHandle final : public TrayBackendHandle {};
}  // namespace

// fail_init makes init fail before the host or thread is stored.
Status MockBackend::init(BackendHost& host) {
  if (fail_init) return make_error(*fail_init);
  host_ = &host;
  ui_thread_ = std::this_thread::get_id();
  return {};
}

// Closed windows stay in windows_, so their labels remain taken. order_ keeps creation order, and
// a window starts focused only when it is both visible and focused by its config.
Status MockBackend::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label))
    return make_error("a window labelled " + config.label + " already exists");
  WindowState state;
  state.config = config;
  state.visible = config.visible;
  state.focused = config.visible && config.focus;
  state.maximized = config.maximized;
  windows_.emplace(config.label, std::move(state));
  order_.push_back(config.label);
  return {};
}

// Every accepted operation is appended to ops before the state changes. Operations on a closed
// window fail and are not logged.
Status MockBackend::window_op(const std::string& label, WindowOp op) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.destroyed) return make_error("window not found: " + label);
  WindowState& w = it->second;
  w.ops.push_back(op);
  switch (op) {
    case WindowOp::Show:
      w.visible = true;
      w.minimized = false;
      break;
    case WindowOp::Hide:
      w.visible = false;
      w.focused = false;
      break;
    case WindowOp::Close:
      w.destroyed = true;
      w.visible = false;
      w.focused = false;
      break;
    case WindowOp::SetFocus:
      // Clears focus on every window, including closed ones, then focuses this one only if it is
      // visible. Focusing a hidden window therefore leaves no window focused.
      for (auto& [name, other] : windows_)
        other.focused = false;
      w.focused = w.visible;
      break;
    case WindowOp::Minimize:
      w.minimized = true;
      break;
    case WindowOp::Maximize:
      w.maximized = true;
      break;
    case WindowOp::Unmaximize:
      w.maximized = false;
      break;
    case WindowOp::ToggleMaximize:
      w.maximized = !w.maximized;
      break;
    case WindowOp::StartDragging:
      break;
  }
  return {};
}

void MockBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Notifying after the lock is released wakes run_loop or run_pending_for.
  cv_.notify_all();
}

bool MockBackend::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

// Pops one task under the lock and runs it outside, so a task can post more work or call locked
// members without deadlock.
std::optional<std::function<void()>> MockBackend::take_task() {
  std::lock_guard lock(mutex_);
  if (tasks_.empty()) return std::nullopt;
  auto task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

// Keeps popping until the queue is empty, so tasks posted by tasks also run. The return value is
// the number run.
std::size_t MockBackend::run_pending() {
  ui_thread_ = std::this_thread::get_id();
  std::size_t count = 0;
  while (auto task = take_task()) {
    (*task)();
    ++count;
  }
  return count;
}

// Waits up to the timeout for a first task, then drains the queue. If nothing was posted, it
// returns 0 after the timeout.
std::size_t MockBackend::run_pending_for(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !tasks_.empty(); });
  }
  return run_pending();
}

// Returns once a quit is requested and the queue is empty. A quit seen after a task also ends the
// loop at once, leaving any queued tasks unrun.
int MockBackend::run_loop() {
  ui_thread_ = std::this_thread::get_id();
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      if (quit_ && tasks_.empty()) return exit_code_;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    std::lock_guard lock(mutex_);
    if (quit_) return exit_code_;
  }
}

void MockBackend::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: quit(2) followed by quit(0) leaves exit code 2.
    if (!quit_) exit_code_ = code;
    quit_ = true;
  }
  cv_.notify_all();
}

Status MockBackend::check_menu_item(const MenuItem& item) {
  if (fail_menu_item && *fail_menu_item == item.id) return make_error("cannot create menu entry " + item.id);
  return {};
}

Status MockBackend::check_menu(const Menu&) {
  if (fail_menu) return make_error("cannot create menu");
  return {};
}

// The handle holds nothing, but the spec is kept so click_tray and choose_tray_menu can fire its
// callbacks.
Expected<std::shared_ptr<TrayBackendHandle>> MockBackend::create_tray(TrayBackendSpec spec) {
  if (fail_tray) return make_error("cannot create tray icon");
  std::lock_guard lock(mutex_);
  trays_.push_back(Tray{std::move(spec)});
  return std::shared_ptr<TrayBackendHandle>(std::make_shared<MockTrayHandle>());
}

// Records the spec and posts the callback, which runs only when the task queue is pumped.
void MockBackend::message_dialog(MessageDialogSpec spec, std::function<void(bool ok)> done) {
  bool answer = answer_message(spec);
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(spec));
  }
  post([done = std::move(done), answer] { done(answer); });
}

void MockBackend::file_dialog(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
  auto answer = answer_file(spec);
  {
    std::lock_guard lock(mutex_);
    file_dialogs_.push_back(std::move(spec));
  }
  post([done = std::move(done), answer] { done(answer); });
}

Status MockBackend::open_uri(const std::string& uri) {
  if (fail_open_uri) return make_error(*fail_open_uri);
  std::lock_guard lock(mutex_);
  uris_.push_back(uri);
  return {};
}

// Returns a copy, and closed windows are included.
std::optional<MockBackend::WindowState> MockBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MockBackend::created_labels() const {
  std::lock_guard lock(mutex_);
  return order_;
}

// Works like delete-event: the window closes only when no listener refuses, and the result is true
// when one refused. The event is emitted without holding the mutex, so listeners may call back
// into the mock.
bool MockBackend::close_from_window_manager(const std::string& label) {
  bool refused = host_->emit_window_event(label, WindowEventKind::CloseRequested);
  if (!refused) (void)window_op(label, WindowOp::Close);
  return refused;
}

// Each window has one webview under the same label. The promise is shared so that the copyable
// responder keeps it alive until it answers.
std::future<MockBackend::CallResult> MockBackend::invoke_async(const std::string& window_label,
                                                               const std::string& command,
                                                               nlohmann::json args, CallOrigin origin) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  Invocation call;
  call.name = command;
  call.args = std::move(args);
  call.window_label = window_label;
  call.webview_label = window_label;
  call.origin = std::move(origin);
  call.responder = std::make_shared<Responder>([promise](bool ok, std::string json) {
    promise->set_value(CallResult{ok, std::move(json)});
  });
  host_->dispatch(std::move(call));
  return future;
}

// Pumps tasks on the calling thread in 5 ms slices until the answer arrives, which also makes this
// thread the UI thread. It returns nullopt at the deadline, so a 100 ms timeout gives about twenty
// slices.
std::optional<MockBackend::CallResult> MockBackend::invoke(const std::string& window_label,
                                                           const std::string& command, nlohmann::json args,
                                                           CallOrigin origin,
                                                           std::chrono::milliseconds timeout) {
  auto future = invoke_async(window_label, command, std::move(args), std::move(origin));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    run_pending_for(std::chrono::milliseconds(5));
  }
  return future.get();
}

std::vector<MockBackend::Tray> MockBackend::trays() const {
  std::lock_guard lock(mutex_);
  return trays_;
}

// Calls the callback on a copy taken under the lock, so the callback may create trays itself. An
// index out of range is ignored.
void MockBackend::click_tray(std::size_t index, const TrayIconEvent& event) {
  auto all = trays();
  if (index < all.size() && all[index].spec.on_icon_event) all[index].spec.on_icon_event(event);
}

void MockBackend::choose_tray_menu(std::size_t index, const std::string& id) {
  auto all = trays();
  if (index < all.size() && all[index].spec.on_menu_event) all[index].spec.on_menu_event(MenuEvent{id});
}

bool MockBackend::quit_requested() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

int MockBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<MessageDialogSpec> MockBackend::messages_shown() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<FileDialogSpec> MockBackend::file_dialogs_shown() const {
  std::lock_guard lock(mutex_);
  return file_dialogs_;
}

std::vector<std::string> MockBackend::opened_uris() const {
  std::lock_guard lock(mutex_);
  return uris_;
}

}  // namespace desk
