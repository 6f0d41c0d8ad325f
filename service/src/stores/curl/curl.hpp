// The libcurl plumbing the remote stores share: the library, loaded with the first transfer
// of a store, a transfer handle, header and command lists, escaping, a local file streamed as
// the body of an upload, and the options every transfer sets.
#pragma once

// The type-checking macros would rewrite the calls through the table below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string>

#include "kestro/client_library.hpp"
#include "stores/destination.hpp"

namespace kestro::service::curl_io {

// The functions of libcurl the remote stores call, loaded with the first request for one.
// clang-format off
#define LIBCURL_FUNCTIONS(X) \
  X(curl_easy_cleanup) \
  X(curl_easy_escape) \
  X(curl_easy_getinfo) \
  X(curl_easy_init) \
  X(curl_easy_perform) \
  X(curl_easy_reset) \
  X(curl_easy_setopt) \
  X(curl_easy_strerror) \
  X(curl_free) \
  X(curl_global_init) \
  X(curl_slist_append) \
  X(curl_slist_free_all)
// clang-format on

struct Libcurl {
  LIBCURL_FUNCTIONS(KESTRO_LIBRARY_POINTER)
};

// libcurl, loaded at the first call; RemoteError when it cannot be.
const Libcurl& curl();

// What the operation was about, so that one libcurl error code gives the right text.
enum class Op { List, Upload, Command, Remove };

// A store's transfer handle, made on its first transfer: a store's settings are checked
// before libcurl is needed, and a missing libcurl fails the transfer as a failed connection
// would.
class CurlHandle {
 public:
  CurlHandle() = default;
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  CURL* get();

 private:
  CURL* h_ = nullptr;
};

struct CurlList {
  curl_slist* list = nullptr;
  CurlList() = default;
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  ~CurlList() { clear(); }
  void add(const std::string& s);
  void clear();
};

std::string escape(CURL* h, const std::string& s);
// Each "/"-separated piece escaped, the separators kept.
std::string escape_path(CURL* h, const std::string& path);

struct ReadSource {
  int fd = -1;
  curl_off_t sent = 0;
  const UploadProgress* progress = nullptr;
};

// A local file streamed as the body of an upload, a buffer at a time.
class UploadSource {
 public:
  UploadSource(const fs::path& file, const UploadProgress& progress);
  ~UploadSource();
  UploadSource(const UploadSource&) = delete;
  UploadSource& operator=(const UploadSource&) = delete;

  void set(CURL* h);

 private:
  ReadSource src_;
  curl_off_t size_ = 0;
};

// A CURLOPT_WRITEFUNCTION that appends to the std::string of CURLOPT_WRITEDATA.
size_t write_to_string(char* data, size_t size, size_t n, void* user);

// What every transfer sets: only the store's own protocols, the error text, time limits for a
// server that does not answer, and the stop of the run.
void set_common_options(CURL* h, const std::string& url, const std::string& protocols, char* errbuf,
                        Destination* store);

}  // namespace kestro::service::curl_io
