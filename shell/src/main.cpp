// The process entry: the shell's application on the GTK backend, run until it exits.
#include <malloc.h>

#include <cstdio>

#include "assets.hpp"
#include "definition.hpp"
#include "desk/gtk.hpp"
#include "startup.hpp"

int main() {
  // The runtime's workers decode pages and the bridge's threads read replies; glibc would give
  // each of them a heap of its own that keeps what it once held. Two heaps serve them all.
  mallopt(M_ARENA_MAX, 2);
  desk::Builder builder = kestro::make_builder();
  desk::AppDefinition definition = kestro::build_app_definition(kestro::assemble_embedded_assets());
  auto result = builder.run(std::move(definition), desk::gtk::make_backend());
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  return result.value();
}
