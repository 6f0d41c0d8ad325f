// The process entry's one call, kept apart from the shell library so the library's tests never
// need a display backend.
#include <cstdio>
#include <cstdlib>

#include "assets.hpp"
#include "definition.hpp"
#include "shell.hpp"

namespace kestro {

void run() {
  desk::Builder builder = make_builder();
  desk::AppDefinition definition = build_app_definition(assemble_embedded_assets());
  auto result = builder.run(std::move(definition));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    std::exit(1);
  }
  std::exit(result.value());
}

}  // namespace kestro
