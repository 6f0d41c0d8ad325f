#pragma once
#include <cstdint>
#include <span>

namespace desk {

// An RGBA image whose pixels live elsewhere (usually constant data of the executable).
struct ImageRef {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

}  // namespace desk
