// Client libraries (of the database kinds, the remote stores, HTTP), each opened by its soname
// the first time the program needs it rather than linked in: a service that only ever backs
// up SQLite files then maps none of them, nor the TLS, Kerberos and LDAP libraries they bring
// along, and runs none of their start-up code; nor does the shell before its window is up.
//
// Each engine lists the functions it calls in an X-macro and gets them as a table of
// pointers typed from the library's own header:
//
//   #define LIBPQ_FUNCTIONS(X) X(PQconnectdbParams) X(PQfinish)
//   struct Libpq { LIBPQ_FUNCTIONS(KESTRO_LIBRARY_POINTER) };
//   ClientLibrary<Libpq> libpq_library("libpq.so.5",
//       [](auto& library, auto& functions) { LIBPQ_FUNCTIONS(KESTRO_LIBRARY_RESOLVE) });
//   const Libpq& pq() { return libpq_library.get<SourceError>("PostgreSQL"); }
//
// and calls pq().PQfinish(conn).
#pragma once

#include <mutex>
#include <string>

namespace kestro {

// One shared library, opened by its soname, and the addresses of its functions.
class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname) : soname_(soname) {}
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Opens the library; false, with failure() saying why, when it cannot be loaded.
  bool open();
  // The address of the function `name`; null when the library lacks it, and failure() then
  // names the first one missing.
  void* symbol(const char* name);
  // Keeps the library loaded for the rest of the process (the default is to close it again).
  void keep() { kept_ = true; }
  // The loader's own words for what went wrong; empty while nothing did.
  const std::string& failure() const { return failure_; }

 private:
  const char* soname_;
  void* handle_ = nullptr;
  bool kept_ = false;
  std::string failure_;
};

// The text of the error for a library that cannot be used.
std::string library_missing_message(const std::string& needed_by, const char* soname, const std::string& why);

// A pointer member typed from the library's declaration of `name`.
#define KESTRO_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
// Fills that member from `library` (a SharedLibrary) into `functions`.
#define KESTRO_LIBRARY_RESOLVE(name) \
  functions.name = reinterpret_cast<decltype(&::name)>(library.symbol(#name));

// The table of functions `Functions` of one library, loaded once for the process on first
// use, whichever thread asks first.
template <class Functions>
class ClientLibrary {
 public:
  using Resolve = void (*)(SharedLibrary& library, Functions& functions);
  // `ready` runs once after every function was found (a library's own global set-up).
  ClientLibrary(const char* soname, Resolve resolve, void (*ready)(const Functions&) = nullptr)
      : soname_(soname), resolve_(resolve), ready_(ready) {}

  // The library's functions. Throws Error("<needed_by> needs the client library <soname>,
  // which could not be loaded: <why>") when the library or one of its functions is missing.
  template <class Error>
  const Functions& get(const std::string& needed_by) {
    std::call_once(once_, [this] {
      SharedLibrary library(soname_);
      if (library.open()) resolve_(library, functions_);
      failure_ = library.failure();
      if (!failure_.empty()) return;
      library.keep();
      if (ready_) ready_(functions_);
    });
    if (!failure_.empty()) throw Error(library_missing_message(needed_by, soname_, failure_));
    return functions_;
  }

 private:
  const char* soname_;
  Resolve resolve_;
  void (*ready_)(const Functions&);
  std::once_flag once_;
  Functions functions_;
  std::string failure_;
};

}  // namespace kestro
