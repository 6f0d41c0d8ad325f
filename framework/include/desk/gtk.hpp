#pragma once
// The GTK backend: GTK 3 windows with WebKitGTK webviews, native dialogs and tray icons. The
// program's entry hands it to Builder::run; nothing else needs GTK.
#include <memory>

#include "desk/backend.hpp"

namespace desk::gtk {

std::shared_ptr<Backend> make_backend();

}  // namespace desk::gtk
