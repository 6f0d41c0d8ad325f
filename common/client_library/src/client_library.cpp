/*
 * Loads one shared library with dlopen, looks its functions up with dlsym, and keeps the loader's
 * first complaint for failure(). The handle is closed in the destructor unless keep() was called.
 */
#include "kestro/client_library.hpp"

#include <dlfcn.h>

namespace kestro {

SharedLibrary::~SharedLibrary() {
  if (handle_ && !kept_) ::dlclose(handle_);
}

bool SharedLibrary::open() {
  // Every reference resolved now, so that a broken library fails here and not in a call.
  handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (handle_) return true;
  const char* why = ::dlerror();
  failure_ = why ? why : "the library was not found";
  return false;
}

void* SharedLibrary::symbol(const char* name) {
  if (!handle_) return nullptr;
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  // Only the first missing name is recorded, so later lookups in the same resolve pass do not
  // overwrite it.
  if (!address && failure_.empty()) {
    const char* why = ::dlerror();
    failure_ = why ? why : std::string("it has no function ") + name;
  }
  return address;
}

std::string library_missing_message(const std::string& needed_by, const char* soname,
                                    const std::string& why) {
  return needed_by + " needs the client library " + soname + ", which could not be loaded: " + why;
}

}  // namespace kestro
