/*
 * Reaches libcurl through a library loaded at run time and wraps its handles and header lists so
 * they are released. Uploads stream from an open file descriptor and report progress, and replies
 * are collected into a string up to a size cap. set_common_options ties each transfer to a
 * Destination so that should_stop can abort it.
 */
#include "stores/curl/curl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kestro::service::curl_io {
namespace {

// curl_global_init is passed as the library's setup step, after its functions have been resolved.
ClientLibrary<Libcurl> libcurl_library(
    "libcurl.so.4", [](auto& library, auto& functions) { LIBCURL_FUNCTIONS(KESTRO_LIBRARY_RESOLVE) },
    [](const Libcurl& functions) { functions.curl_global_init(CURL_GLOBAL_DEFAULT); });

// Returning the count read, which is 0 at end of file, ends the upload, while CURL_READFUNC_ABORT
// fails the transfer. The progress callback receives the running total of bytes sent.
size_t read_cb(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<ReadSource*>(user);
  const ssize_t got = ::read(src->fd, buf, size * n);
  if (got < 0) return CURL_READFUNC_ABORT;
  src->sent += got;
  if (src->progress && *src->progress) (*src->progress)(src->sent);
  return static_cast<size_t>(got);
}

// A nonzero return makes libcurl abort the transfer.
int xferinfo_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Destination*>(user)->should_stop() ? 1 : 0;
}

}  // namespace

const Libcurl& curl() { return libcurl_library.get<RemoteError>("A remote store"); }

CurlHandle::~CurlHandle() {
  if (h_) curl().curl_easy_cleanup(h_);
}

// The easy handle is created on first use and reused after that. The destructor cleans it up.
CURL* CurlHandle::get() {
  if (!h_) h_ = curl().curl_easy_init();
  if (!h_) throw RemoteError("Cannot start a network transfer (out of memory)");
  return h_;
}

void CurlList::add(const std::string& s) { list = curl().curl_slist_append(list, s.c_str()); }

void CurlList::clear() {
  if (list) curl().curl_slist_free_all(list);
  list = nullptr;
}

// Percent-encodes everything outside the unreserved set, slashes included. A null result becomes
// an empty string.
std::string escape(CURL* h, const std::string& s) {
  char* e = curl().curl_easy_escape(h, s.c_str(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl().curl_free(e);
  return out;
}

// Escapes each segment on its own and keeps the slashes, so "a b/c" becomes "a%20b/c". A trailing
// slash survives because the empty last segment adds nothing.
std::string escape_path(CURL* h, const std::string& path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string piece =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out += escape(h, piece);
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

UploadSource::UploadSource(const fs::path& file, const UploadProgress& progress) {
  // O_CLOEXEC keeps the descriptor out of processes started while the upload runs.
  src_.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (src_.fd < 0)
    throw RemoteError("Cannot read the backup file " + file.string() + ": " + std::strerror(errno));
  struct stat st {};
  ::fstat(src_.fd, &st);
  // The size is sent ahead of the data as the upload's length.
  size_ = st.st_size;
  src_.progress = &progress;
}

UploadSource::~UploadSource() { ::close(src_.fd); }

void UploadSource::set(CURL* h) {
  curl().curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl().curl_easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
  curl().curl_easy_setopt(h, CURLOPT_READDATA, &src_);
  curl().curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size_);
}

// Returning anything other than size*n makes libcurl fail the transfer with a write error.
size_t write_to_string(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // Listings and error replies only; a server that sends more is cut off.
  if (out->size() + size * n > (64u << 20)) return 0;
  out->append(data, size * n);
  return size * n;
}

// errbuf and store are handed to libcurl by pointer and must stay valid until the transfer ends.
// The protocol list limits which schemes the URL, and any redirect, may use.
void set_common_options(CURL* h, const std::string& url, const std::string& protocols, char* errbuf,
                        Destination* store) {
  curl().curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Stops libcurl from using signals for timeouts, which is required when transfers run on several
  // threads.
  curl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  // A server that stops answering fails the transfer after a minute without progress.
  curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl().curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl().curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
  curl().curl_easy_setopt(h, CURLOPT_XFERINFODATA, store);
  // A non-empty SSL_CERT_FILE replaces libcurl's default set of trusted certificates.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
    curl().curl_easy_setopt(h, CURLOPT_CAINFO, ca);
}

}  // namespace kestro::service::curl_io
