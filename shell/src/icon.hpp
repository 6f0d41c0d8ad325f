#pragma once
// The program's icon: a white database drum on a blue rounded square.
#include "desk/image.hpp"

namespace kestro {

// The 32 x 32 RGBA icon of the windows and the tray, constant data of the executable.
desk::ImageRef default_window_icon();

}  // namespace kestro
