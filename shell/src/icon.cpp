#include "icon.hpp"

#include <array>
#include <cstdint>

namespace kestro {
namespace {

// The product's icon at 32 x 32: a blue rounded square with a white database drum, computed
// when the program is compiled.
constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

constexpr IconPixels make_icon() {
  IconPixels px{};
  auto inside_rounded = [](int x, int y) {
    constexpr int r = 7, lo = 1, hi = kIconSize - 2;
    if (x < lo || y < lo || x > hi || y > hi) return false;
    int cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
    int cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
    int dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
  };
  // The drum: an ellipse top at y=9, body down to y=23, two bands.
  auto in_ellipse = [](int x, int y, int cy) {
    int dx = x - 16, dy = y - cy;
    return dx * dx * 9 + dy * dy * 64 <= 9 * 64 * 4;  // semi-axes 8 x 3
  };
  auto on_drum = [&](int x, int y) {
    if (in_ellipse(x, y, 9) || in_ellipse(x, y, 23)) return true;
    return x >= 8 && x <= 24 && y >= 9 && y <= 23;
  };
  auto band = [&](int x, int y) {
    for (int cy : {14, 19}) {
      int dx = x - 16, dy = y - cy;
      int v = dx * dx * 9 + dy * dy * 64;
      if (v <= 9 * 64 * 4 && v > 9 * 64 * 2 && dy >= 0) return true;
    }
    return false;
  };
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      std::size_t i = static_cast<std::size_t>((y * kIconSize + x) * 4);
      if (!inside_rounded(x, y)) continue;  // transparent corners
      std::uint8_t r = 0x00, g = 0x5f, b = 0xb8;
      if (on_drum(x, y)) {
        r = g = b = 0xff;
        if (band(x, y)) {
          r = 0x9c;
          g = 0xc3;
          b = 0xe8;
        }
      }
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = 0xff;
    }
  }
  return px;
}

constexpr IconPixels kIcon = make_icon();

}  // namespace

desk::ImageRef default_window_icon() {
  return desk::ImageRef{kIconSize, kIconSize, std::span<const std::uint8_t>(kIcon.data(), kIcon.size())};
}

}  // namespace kestro
