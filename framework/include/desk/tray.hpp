#pragma once
// Tray icon with a menu, built in code by the application.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/expected.hpp"
#include "desk/image.hpp"

namespace desk {

class App;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;

  static Expected<MenuItem> create(App& app, std::string id, std::string text, bool enabled,
                                   std::optional<std::string> accelerator);
};

struct Menu {
  std::vector<MenuItem> items;  // in menu order
  static Expected<Menu> create(App& app, std::vector<MenuItem> items);
};

struct MenuEvent {
  std::string id;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// An owned RGBA image (the tray keeps its own copy).
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  static Image copy_of(const ImageRef& ref) {
    return Image{ref.width, ref.height, std::vector<std::uint8_t>(ref.rgba.begin(), ref.rgba.end())};
  }
};

class TrayIcon;
using MenuEventHandler = std::function<void(App& app, const MenuEvent& event)>;
using TrayIconEventHandler = std::function<void(TrayIcon& tray, const TrayIconEvent& event)>;

struct TraySpec {
  std::optional<Menu> menu;
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  MenuEventHandler on_menu_event;
  TrayIconEventHandler on_icon_event;
};

// What a backend gives for a built tray icon; it stays in the notification area until the
// process ends, whether or not anybody keeps the handle.
class TrayBackendHandle {
 public:
  virtual ~TrayBackendHandle() = default;
};

class AppCore;

class TrayIcon {
 public:
  TrayIcon(std::shared_ptr<AppCore> core, std::shared_ptr<TrayBackendHandle> handle)
      : core_(std::move(core)), handle_(std::move(handle)) {}
  App app() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::shared_ptr<TrayBackendHandle> handle_;
};

// What the backend builds the icon from; the handlers are already bound to the application.
struct TrayBackendSpec {
  std::optional<Menu> menu;
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::function<void(const MenuEvent&)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class TrayIconBuilder {
 public:
  TrayIconBuilder& menu(Menu menu) {
    spec_.menu = std::move(menu);
    return *this;
  }
  TrayIconBuilder& icon(Image icon) {
    spec_.icon = std::move(icon);
    return *this;
  }
  TrayIconBuilder& tooltip(std::string text) {
    spec_.tooltip = std::move(text);
    return *this;
  }
  TrayIconBuilder& on_menu_event(MenuEventHandler handler) {
    spec_.on_menu_event = std::move(handler);
    return *this;
  }
  TrayIconBuilder& on_tray_icon_event(TrayIconEventHandler handler) {
    spec_.on_icon_event = std::move(handler);
    return *this;
  }
  Expected<TrayIcon> build(App& app);

 private:
  TraySpec spec_;
};

}  // namespace desk
