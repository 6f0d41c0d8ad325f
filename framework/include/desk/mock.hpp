#pragma once
// An in-memory backend: windows are records, the UI thread is whoever pumps the task queue.
// Lets every rule above the framework run without a display.
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk/app.hpp"
#include "desk/backend.hpp"

namespace desk {

class MockBackend : public Backend {
 public:
  struct WindowState {
    WindowConfig config;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool destroyed = false;
    std::vector<WindowOp> ops;  // every operation carried out, in order
  };

  struct Tray {
    TrayBackendSpec spec;
  };

  struct CallResult {
    bool ok = false;
    std::string json;  // the resolved JSON text, or the rejection as JSON
  };

  // ---- Backend ----
  Status init(BackendHost& host) override;
  Status create_window(const WindowConfig& config) override;
  Status window_op(const std::string& label, WindowOp op) override;
  void post(std::function<void()> task) override;
  bool on_ui_thread() const override;
  int run_loop() override;
  void quit(int code) override;
  Status check_menu_item(const MenuItem& item) override;
  Status check_menu(const Menu& menu) override;
  Expected<std::shared_ptr<TrayBackendHandle>> create_tray(TrayBackendSpec spec) override;
  void message_dialog(MessageDialogSpec spec, std::function<void(bool ok)> done) override;
  void file_dialog(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) override;
  Status open_uri(const std::string& uri) override;

  // ---- for tests ----
  // Runs queued UI tasks on the calling thread until none is left; how many ran.
  std::size_t run_pending();
  // Waits up to `timeout` for at least one task, then runs what is queued.
  std::size_t run_pending_for(std::chrono::milliseconds timeout);

  // A snapshot of a window's state; nothing when no such window was created.
  std::optional<WindowState> window(const std::string& label) const;
  std::vector<std::string> created_labels() const;

  // The window manager's close (Alt+F4): goes to the listeners; true when refused.
  bool close_from_window_manager(const std::string& label);

  // Calls a command as a page in `window_label` would, and pumps the UI queue until answered
  // (or until `timeout`).
  std::optional<CallResult> invoke(const std::string& window_label, const std::string& command,
                                   nlohmann::json args = nlohmann::json::object(), CallOrigin origin = {},
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Starts a call and returns at once; the future settles when the command answers.
  std::future<CallResult> invoke_async(const std::string& window_label, const std::string& command,
                                       nlohmann::json args = nlohmann::json::object(),
                                       CallOrigin origin = {});

  // The tray icons built so far.
  std::vector<Tray> trays() const;
  void click_tray(std::size_t index, const TrayIconEvent& event);
  void choose_tray_menu(std::size_t index, const std::string& id);

  bool quit_requested() const;
  int exit_code() const;

  // Failure injection.
  std::optional<std::string> fail_init;
  std::optional<std::string> fail_menu_item;  // the id of an entry that cannot be created
  bool fail_menu = false;
  bool fail_tray = false;

  // Dialog answers and records.
  std::function<bool(const MessageDialogSpec&)> answer_message = [](const MessageDialogSpec&) {
    return true;
  };
  std::function<std::optional<std::string>(const FileDialogSpec&)> answer_file = [](const FileDialogSpec&) {
    return std::optional<std::string>();
  };
  std::vector<MessageDialogSpec> messages_shown() const;
  std::vector<FileDialogSpec> file_dialogs_shown() const;
  std::vector<std::string> opened_uris() const;
  std::optional<std::string> fail_open_uri;

 private:
  std::optional<std::function<void()>> take_task();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::string, WindowState> windows_;
  std::vector<std::string> order_;
  std::vector<Tray> trays_;
  std::vector<MessageDialogSpec> messages_;
  std::vector<FileDialogSpec> file_dialogs_;
  std::vector<std::string> uris_;
  std::thread::id ui_thread_;
  BackendHost* host_ = nullptr;
  bool quit_ = false;
  int exit_code_ = 0;
};

}  // namespace desk
