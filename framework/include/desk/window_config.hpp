#pragma once
// The window definition record: the fields a definition can set, with the framework's default.
// Every value that differs from its default takes effect (size, centring, resizability, frame,
// transparency, visibility, stacking, title, focus); the window module answers the rest.
#include <cstdint>
#include <optional>
#include <string>

namespace desk {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

inline constexpr const char* kDefaultWindowTitle = "Desk";

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::optional<std::string> userAgent;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> minWidth;
  std::optional<double> minHeight;
  std::optional<double> maxWidth;
  std::optional<double> maxHeight;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = kDefaultWindowTitle;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool alwaysOnBottom = false;
  bool alwaysOnTop = false;
  bool visibleOnAllWorkspaces = false;
  bool skipTaskbar = false;
  std::optional<std::string> parent;
  std::optional<bool> devtools;
  std::optional<Color> backgroundColor;
  bool javascriptDisabled = false;
};

}  // namespace desk
