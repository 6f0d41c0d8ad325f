#pragma once
// The window definition record: every field a definition can set, with the framework's default.
// A backend acts on the fields it has a platform feature for; every value that differs from the
// default below and matters on Linux takes effect (size, centring, resizability, frame,
// transparency, visibility, stacking, title, focus).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace desk {

struct OverflowMargin {
  std::uint32_t width = 0, height = 0;
};
struct PreventOverflow {
  bool enabled = false;
  std::optional<OverflowMargin> margin;
};
enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
struct LogicalPosition {
  double x = 0, y = 0;
};
struct WindowEffects {
  std::string effects;  // kept as given; Linux has no backdrop effects
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<std::array<std::uint8_t, 4>> color;
};
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class ScrollBarStyle { Default, FluentOverlay };

inline constexpr const char* kDefaultWindowTitle = "Desk";

struct WindowConfig {
  std::string label = "main";                                  // 1
  bool create = true;                                          // 2
  std::string url = "index.html";                              // 3
  std::optional<std::string> userAgent;                        // 4
  bool dragDropEnabled = true;                                 // 5
  bool center = false;                                         // 6
  std::optional<double> x;                                     // 7
  std::optional<double> y;                                     // 8
  double width = 800;                                          // 9
  double height = 600;                                         // 10
  std::optional<double> minWidth;                              // 11
  std::optional<double> minHeight;                             // 12
  std::optional<double> maxWidth;                              // 13
  std::optional<double> maxHeight;                             // 14
  std::optional<PreventOverflow> preventOverflow;              // 15
  bool resizable = true;                                       // 16
  bool maximizable = true;                                     // 17
  bool minimizable = true;                                     // 18
  bool closable = true;                                        // 19
  std::string title = kDefaultWindowTitle;                     // 20
  bool fullscreen = false;                                     // 21
  bool focus = true;                                           // 22
  bool focusable = true;                                       // 23
  bool transparent = false;                                    // 24
  bool maximized = false;                                      // 25
  bool visible = true;                                         // 26
  bool decorations = true;                                     // 27
  bool alwaysOnBottom = false;                                 // 28
  bool alwaysOnTop = false;                                    // 29
  bool visibleOnAllWorkspaces = false;                         // 30
  bool contentProtected = false;                               // 31
  bool skipTaskbar = false;                                    // 32
  std::optional<std::string> windowClassname;                  // 33
  std::optional<Theme> theme;                                  // 34
  TitleBarStyle titleBarStyle = TitleBarStyle::Visible;        // 35
  std::optional<LogicalPosition> trafficLightPosition;         // 36
  bool hiddenTitle = false;                                    // 37
  bool acceptFirstMouse = false;                               // 38
  std::optional<std::string> tabbingIdentifier;                // 39
  std::optional<std::string> additionalBrowserArgs;            // 40
  bool shadow = true;                                          // 41
  std::optional<WindowEffects> windowEffects;                  // 42
  bool incognito = false;                                      // 43
  std::optional<std::string> parent;                           // 44
  std::optional<std::string> proxyUrl;                         // 45
  bool zoomHotkeysEnabled = false;                             // 46
  bool browserExtensionsEnabled = false;                       // 47
  bool useHttpsScheme = false;                                 // 48
  std::optional<bool> devtools;                                // 49
  std::optional<Color> backgroundColor;                        // 50
  std::optional<BackgroundThrottling> backgroundThrottling;    // 51
  bool javascriptDisabled = false;                             // 52
  bool allowLinkPreview = true;                                // 53
  bool disableInputAccessoryView = false;                      // 54
  std::optional<std::string> dataDirectory;                    // 55
  std::optional<std::array<std::uint8_t, 16>> dataStoreIdentifier;  // 56
  ScrollBarStyle scrollBarStyle = ScrollBarStyle::Default;     // 57
  std::optional<std::string> activityName;                     // 58
  std::optional<std::string> createdByActivityName;            // 59
  std::optional<std::string> requestedBySceneIdentifier;       // 60
  bool generalAutofillEnabled = true;                          // 61
};

}  // namespace desk
