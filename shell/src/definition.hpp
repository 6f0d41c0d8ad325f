#pragma once
// The application definition built into the program.
#include <vector>

#include "assets.hpp"
#include "desk/definition.hpp"

namespace kestro {

inline constexpr const char* kProductName = "Kestro-Database-Backup";
inline constexpr const char* kVersion = "3.2.2";
inline constexpr const char* kIdentifier = "com.kestro.Database-Backup";

// The two windows, "main" then "splashscreen".
std::vector<desk::WindowConfig> window_definitions();

// Everything the framework runs the program with; takes over the asset store.
desk::AppDefinition build_app_definition(EmbeddedAssets assets);

}  // namespace kestro
