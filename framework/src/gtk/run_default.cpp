// The default backend of Builder::run lives with the GTK library, so the core and its tests
// never pull in GTK.
#include "desk/app.hpp"

namespace desk {

Expected<int> Builder::run(AppDefinition definition) { return run(std::move(definition), make_default_backend()); }

}  // namespace desk
