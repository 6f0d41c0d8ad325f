/*
 * Builds the FTP, SFTP and S3 remote stores behind the Destination interface, all driving libcurl,
 * which is loaded at run time and reached through the function table returned by curl(). FtpStore
 * and SftpStore share FileServerStore, which keeps one reusable easy handle and turns each
 * listing, upload and command into a call to perform(). perform() maps a libcurl failure to a
 * message through common_explain() first and then the subclass's explain(). S3Store signs each
 * request with libcurl's SigV4 support, and request() turns the HTTP status and the XML error Code
 * into messages. Uploads stream a local file through UploadSource and read_cb, every transfer
 * polls the store's stop flag through xferinfo_cb, and open_remote_store picks the class from the
 * cloudProvider option, with ftp as the default.
 */
#include "stores/destination.hpp"

// The type-checking macros would rewrite the calls through the table below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "kestro/client_library.hpp"

namespace kestro::service {
namespace {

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
  // LIBCURL_FUNCTIONS applies KESTRO_LIBRARY_POINTER to each of the twelve names listed above, so
  // a new libcurl call used in this file needs its name added to that list.
  LIBCURL_FUNCTIONS(KESTRO_LIBRARY_POINTER)
};

// Names the shared object to load, resolves each listed function through KESTRO_LIBRARY_RESOLVE,
// and passes an initializer that calls curl_global_init with the resolved table.
ClientLibrary<Libcurl> libcurl_library(
    "libcurl.so.4", [](auto& library, auto& functions) { LIBCURL_FUNCTIONS(KESTRO_LIBRARY_RESOLVE) },
    [](const Libcurl& functions) { functions.curl_global_init(CURL_GLOBAL_DEFAULT); });

// Every libcurl call in this file goes through this accessor; the RemoteError type and the text
// are handed to ClientLibrary::get for the case where the library is not available.
const Libcurl& curl() { return libcurl_library.get<RemoteError>("A remote store"); }

// What the operation was about, so that one libcurl error code gives the right text.
enum class Op { List, Upload, Command, Remove };

// A store's transfer handle, made on its first transfer: a store's settings are checked
// before libcurl is needed, and a missing libcurl fails the transfer as a failed connection
// would.
class CurlHandle {
 public:
  CurlHandle() = default;
  // Cleans up only a handle that was actually made, so a store that never transferred never calls
  // curl() and never needs libcurl.
  ~CurlHandle() {
    if (h_) curl().curl_easy_cleanup(h_);
  }
  // Copies are deleted so that one easy handle can never be cleaned up twice.
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  // The handle is made on the first call and reused by every later one; a null result from
  // curl_easy_init throws instead of passing a null handle on to setopt.
  CURL* get() {
    if (!h_) h_ = curl().curl_easy_init();
    if (!h_) throw RemoteError("Cannot start a network transfer (out of memory)");
    return h_;
  }

 private:
  CURL* h_ = nullptr;
};

// Owns a curl_slist used for quote commands and request headers; clear() frees it and resets it to
// null, so the same list can be refilled for the next operation.
struct CurlList {
  curl_slist* list = nullptr;
  CurlList() = default;
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  ~CurlList() { clear(); }
  // curl_slist_append returns the new head of the list, which replaces the stored pointer.
  void add(const std::string& s) { list = curl().curl_slist_append(list, s.c_str()); }
  void clear() {
    if (list) curl().curl_slist_free_all(list);
    list = nullptr;
  }
};

// Percent-escapes one piece with curl_easy_escape and frees libcurl's copy, and a null result
// becomes empty text; "my backup" gives "my%20backup", and a "/" would be escaped as well, which
// is why paths go through escape_path.
std::string escape(CURL* h, const std::string& s) {
  char* e = curl().curl_easy_escape(h, s.c_str(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl().curl_free(e);
  return out;
}

// Each "/"-separated piece escaped, the separators kept.
std::string escape_path(CURL* h, const std::string& path) {
  // The loop runs while start is at most the size, so a trailing "/" yields a final empty piece:
  // "a/b/" gives "a", "/", "b", "/" and then "", ending as "a/b/", while "a b/c" gives "a%20b/c".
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

// A non-object creds, a missing key and a non-string value all read as empty, so each setting
// falls through to its own empty-value check.
std::string text_of(const ojson& creds, const char* key) {
  if (!creds.is_object() || !creds.contains(key) || !creds[key].is_string()) return "";
  return creds[key].get<std::string>();
}

// Strips whitespace at both ends; the cast to unsigned char keeps std::isspace defined for bytes
// above 127.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.erase(s.begin());
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  return s;
}

// True for any byte below 0x20 or for DEL; used to refuse line breaks in values that end up inside
// protocol commands or credentials.
bool has_control(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A host name or address as typed; nothing that could change what the URL means.
std::string checked_host(const std::string& typed, const std::string& what) {
  const std::string host = trim(typed);
  if (host.empty()) throw RemoteError("No " + what + " was given: type the server's name or address");
  for (unsigned char c : host) {
    // Refuses blanks, control bytes and the characters that would end or redirect the host part of
    // a URL (path, user info, query, fragment, backslash, escapes); ':' stays allowed so IPv6
    // addresses pass.
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == '%') {
      throw RemoteError("The " + what + " \"" + host + "\" is not a valid host name or address");
    }
  }
  return host;
}

// Empty text means the protocol's default port. The bound is checked before each new digit, so the
// value never goes past 655359 and cannot overflow: "70000" gets through the loop and is refused
// after it, and "0" is refused as below 1.
int checked_port(const std::string& typed, int fallback) {
  const std::string p = trim(typed);
  if (p.empty()) return fallback;
  int port = 0;
  for (char c : p) {
    if (c < '0' || c > '9' || port > 65535)
      throw RemoteError("The port \"" + p + "\" is not a number from 1 to 65535");
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) throw RemoteError("The port \"" + p + "\" is not a number from 1 to 65535");
  return port;
}

// A host holding ':' (IPv6) is put in brackets for URLs unless it already starts with one: "::1"
// becomes "[::1]", while "backup.example" stays as it is.
std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// The state read_cb sees through CURLOPT_READDATA: the open descriptor, the running count of bytes
// handed to libcurl, and the caller's progress callback, which may be empty.
struct ReadSource {
  int fd = -1;
  curl_off_t sent = 0;
  const UploadProgress* progress = nullptr;
};
// Declared ahead so that UploadSource::set can register read_cb before its definition.
size_t read_cb(char* buf, size_t size, size_t n, void* user);

// A local file streamed as the body of an upload, a buffer at a time.
class UploadSource {
 public:
  // Opens the file once with close-on-exec and takes its size from fstat for
  // CURLOPT_INFILESIZE_LARGE; progress is kept by address, so the callback has to outlive the
  // transfer, as it does in both put() methods, where source and transfer live in one call.
  UploadSource(const fs::path& file, const UploadProgress& progress) {
    src_.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (src_.fd < 0)
      throw RemoteError("Cannot read the backup file " + file.string() + ": " + std::strerror(errno));
    struct stat st {};
    ::fstat(src_.fd, &st);
    size_ = st.st_size;
    src_.progress = &progress;
  }
  ~UploadSource() { ::close(src_.fd); }
  UploadSource(const UploadSource&) = delete;
  UploadSource& operator=(const UploadSource&) = delete;

  // Has to run inside the configure step of perform or request, after curl_easy_reset, because a
  // reset clears these options.
  void set(CURL* h) {
    curl().curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl().curl_easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
    curl().curl_easy_setopt(h, CURLOPT_READDATA, &src_);
    curl().curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size_);
  }

 private:
  ReadSource src_;
  curl_off_t size_ = 0;
};

// Reads up to size*n bytes; a read error aborts the transfer, and 0 at end of file tells libcurl
// the body is complete. sent counts bytes handed to libcurl, not bytes confirmed by the server,
// and the progress callback gets that running total.
size_t read_cb(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<ReadSource*>(user);
  const ssize_t got = ::read(src->fd, buf, size * n);
  if (got < 0) return CURL_READFUNC_ABORT;
  src->sent += got;
  if (src->progress && *src->progress) (*src->progress)(src->sent);
  return static_cast<size_t>(got);
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // Listings and error replies only; a server that sends more is cut off.
  if (out->size() + size * n > (64u << 20)) return 0;
  out->append(data, size * n);
  return size * n;
}

// libcurl polls this during transfers; a nonzero return aborts with CURLE_ABORTED_BY_CALLBACK,
// which perform and request turn into Stopped only when should_stop() still holds.
int xferinfo_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Destination*>(user)->should_stop() ? 1 : 0;
}

// What every transfer sets: only the store's own protocols, the error text, time limits for a
// server that does not answer, and the stop of the run.
void set_common_options(CURL* h, const std::string& url, const std::string& protocols, char* errbuf,
                        Destination* store) {
  curl().curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Restricts the transfer to the store's own scheme ("ftp", "sftp", or "http" or "https" for S3),
  // so no other protocol can be used for it.
  curl().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl then uses no signals for its timeouts, so it does not disturb the process's signal
  // handling.
  curl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  // A server that stops answering fails the transfer after a minute without progress.
  curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  // Progress has to be switched on, or xferinfo_cb is never called and a stop request goes unseen
  // until the transfer ends.
  curl().curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl().curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
  curl().curl_easy_setopt(h, CURLOPT_XFERINFODATA, store);
  // When SSL_CERT_FILE is set and non-empty, it replaces libcurl's default CA bundle for
  // certificate checks.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
    curl().curl_easy_setopt(h, CURLOPT_CAINFO, ca);
}

// Everything FTP and SFTP share: one libcurl handle whose connection is reused from one
// operation to the next, the folder, the login.
class FileServerStore : public Destination {
 public:
  // Reads host, port, username, password and path, and only host and port go through the validity
  // checks. Trailing slashes are cut from the folder, except that a lone "/" stays as the server
  // root, so "/backups//" becomes "/backups".
  FileServerStore(std::string scheme, std::string label, const ojson& creds, int default_port,
                  const std::atomic<bool>& stop)
      : Destination(stop), scheme_(std::move(scheme)), label_(std::move(label)) {
    host_ = checked_host(text_of(creds, "host"), "server");
    port_ = checked_port(text_of(creds, "port"), default_port);
    user_ = text_of(creds, "username");
    password_ = text_of(creds, "password");
    folder_ = trim(text_of(creds, "path"));
    if (has_control(folder_) || has_control(user_)) {
      throw RemoteError("The remote path and the user name must not hold line breaks or control characters");
    }
    while (folder_.size() > 1 && folder_.back() == '/')
      folder_.pop_back();
  }

  std::string location() const override {
    std::string where = folder_.empty() ? "" : (folder_.front() == '/' ? folder_ : "/" + folder_);
    return scheme_ + "://" + (user_.empty() ? "" : user_ + "@") + url_host(host_) + ":" +
           std::to_string(port_) + where;
  }
  std::string describe() const override {
    return "the " + label_ + " server " + url_host(host_) + ":" + std::to_string(port_);
  }
  std::string folder_text() const { return folder_.empty() ? "the login folder" : "\"" + folder_ + "\""; }

  // Checks the settings end to end: the listing proves login and folder, then a small file under a
  // random hidden name is uploaded and deleted. Remover deletes the local copy even when put or
  // remove_file throws.
  void probe() override {
    names("");
    const std::string probe_name = ".kestro-probe-" + random_id(8);
    const fs::path local = fs::temp_directory_path() / probe_name;
    {
      std::ofstream f(local);
      f << "kestro-api write test\n";
    }
    struct Remover {
      fs::path p;
      ~Remover() {
        std::error_code ec;
        fs::remove(p, ec);
      }
    } remover{local};
    put(local, probe_name, {});
    remove_file(probe_name);
  }

  // The prefix argument is ignored: the whole folder is listed by name only (DIRLISTONLY), and
  // callers look for their names in the result. Lines are split on "\n", a trailing "\r" is
  // dropped, and "." and ".." are skipped.
  std::vector<std::string> names(const std::string&) override {
    std::string body;
    perform(folder_url(), Op::List, [&](CURL* h) {
      curl().curl_easy_setopt(h, CURLOPT_DIRLISTONLY, 1L);
      curl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
      curl().curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    });
    std::vector<std::string> out;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Some servers list "dir/name" for NLST of a folder.
      const auto slash = line.rfind('/');
      if (slash != std::string::npos) line = line.substr(slash + 1);
      if (line.empty() || line == "." || line == "..") continue;
      out.push_back(line);
    }
    return out;
  }

  // Uploads to the folder URL plus the escaped name; the name may hold "/" for a file inside a
  // subfolder, as folder uploads send "target/file". New files get mode 0600 where the server
  // honours it.
  void put(const fs::path& file, const std::string& name, const UploadProgress& progress) override {
    UploadSource source(file, progress);
    perform(folder_url() + escape_path(handle_.get(), name), Op::Upload, [&](CURL* h) {
      source.set(h);
      curl().curl_easy_setopt(h, CURLOPT_NEW_FILE_PERMS, 0600L);
    });
  }

  // The publish step therefore uploads under a temporary name and then renames, which both
  // file-server protocols do through commands.
  bool renames() const override { return true; }

 protected:
  // The folder as a URL, ending in "/".
  virtual std::string folder_url() = 0;
  // The folder as the protocol's commands take it, ending in "/" (or empty: the login folder).
  virtual std::string command_path(const std::string& name) const = 0;
  virtual void set_login(CURL* h) = 0;
  // Consulted only when common_explain has no text for the code; it gets the server's last
  // response code as well.
  virtual std::string explain(CURLcode rc, long response, Op op, const std::string& detail) = 0;

  // The server root with no folder; commands() uses it because each quote command carries its full
  // path from command_path.
  std::string base_url() const {
    return scheme_ + "://" + url_host(host_) + ":" + std::to_string(port_) + "/";
  }

  // Runs commands (renames, deletes, folders) without a transfer.
  void commands(const std::vector<std::string>& list, Op op) {
    // NOBODY makes the operation run only the quote commands after login, with no listing or
    // transfer; when a command fails, libcurl reports CURLE_QUOTE_ERROR, which the explain methods
    // map per Op.
    perform(
        base_url(), op, [&](CURL* h) { curl().curl_easy_setopt(h, CURLOPT_NOBODY, 1L); }, &list);
  }

  template <typename F>
  void perform(const std::string& url, Op op, F&& configure,
               const std::vector<std::string>* quote = nullptr) {
    // Reuses the one handle: curl_easy_reset clears every option of the last operation while
    // libcurl keeps its connection, so consecutive operations on one server can share it. quote_
    // is a member because libcurl reads the list during curl_easy_perform.
    CURL* h = handle_.get();
    curl().curl_easy_reset(h);
    quote_.clear();
    if (quote) {
      for (const auto& q : *quote)
        quote_.add(q);
    }
    // libcurl writes a detailed message here on failure; an empty buffer falls back to
    // curl_easy_strerror.
    char errbuf[CURL_ERROR_SIZE] = {0};
    set_common_options(h, url, scheme_, errbuf, this);
    curl().curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str());
    set_login(h);
    configure(h);
    if (quote) curl().curl_easy_setopt(h, CURLOPT_QUOTE, quote_.list);
    const CURLcode rc = curl().curl_easy_perform(h);
    if (rc == CURLE_OK) return;
    // An abort is reported as Stopped only when the stop flag is set; any other abort falls
    // through to the error texts.
    if (rc == CURLE_ABORTED_BY_CALLBACK && should_stop()) throw Stopped();
    long response = 0;
    curl().curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response);
    const std::string detail = errbuf[0] ? errbuf : curl().curl_easy_strerror(rc);
    throw RemoteError(common_explain(rc, op, detail).value_or(explain(rc, response, op, detail)));
  }

  std::optional<std::string> common_explain(CURLcode rc, Op, const std::string& detail) const {
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return "Unknown host \"" + host_ + "\": the name cannot be resolved";
      case CURLE_COULDNT_CONNECT:
        return "The connection to " + url_host(host_) + ":" + std::to_string(port_) + " was refused: no " +
               label_ + " server is listening on this port";
      case CURLE_OPERATION_TIMEDOUT:
        return describe() + " did not answer in time";
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        return "The connection to " + describe() + " was lost (" + detail + ")";
      default:
        return std::nullopt;
    }
  }

  // scheme_ is both the URL scheme and the one protocol set_common_options allows; names_in and
  // remove_folder briefly point folder_ at a subfolder to list it.
  std::string scheme_, label_;
  std::string host_;
  int port_ = 0;
  std::string user_, password_, folder_;
  CurlHandle handle_;
  CurlList quote_;
};

class FtpStore : public FileServerStore {
 public:
  // Port 21 by default, and an empty user name becomes "anonymous", the usual FTP login for public
  // servers.
  FtpStore(const ojson& creds, const std::atomic<bool>& stop)
      : FileServerStore("ftp", "FTP", creds, 21, stop) {
    if (user_.empty()) user_ = "anonymous";
  }

  void remove_file(const std::string& name) override { commands({"DELE " + command_path(name)}, Op::Remove); }
  // RMD needs an empty folder, so every file listed in it is deleted first, all in one command
  // run; for name "b" in folder "/x" the list is "DELE /x/b/f1" and so on, then "RMD /x/b".
  void remove_folder(const std::string& name) override {
    std::vector<std::string> list;
    for (const auto& n : names_in(name))
      list.push_back("DELE " + command_path(name + "/" + n));
    list.push_back("RMD " + command_path(name));
    commands(list, Op::Remove);
  }
  // Runs as Op::Upload, so a refused MKD reads as a missing write permission.
  void make_folder(const std::string& name) override { commands({"MKD " + command_path(name)}, Op::Upload); }
  // RNFR and RNTO have to run in this order within one session, which a single commands() call
  // gives.
  void rename(const std::string& from, const std::string& to) override {
    commands({"RNFR " + command_path(from), "RNTO " + command_path(to)}, Op::Command);
  }

 protected:
  // Lists a subfolder by pointing folder_ at it for one names() call; Restore puts the old value
  // back even when the listing throws.
  std::vector<std::string> names_in(const std::string& sub) {
    const std::string saved = folder_;
    folder_ = folder_.empty() ? sub : folder_ + "/" + sub;
    struct Restore {
      std::string& f;
      std::string v;
      ~Restore() { f = v; }
    } restore{folder_, saved};
    return names("");
  }

  // An absolute path starts at the server's root ("%2F"); any other is inside the login folder.
  std::string folder_url() override {
    if (folder_.empty()) return base_url();
    if (folder_.front() == '/') {
      return base_url() + "%2F" + escape_path(handle_.get(), folder_.substr(1)) +
             (folder_.size() > 1 ? "/" : "");
    }
    return base_url() + escape_path(handle_.get(), folder_) + "/";
  }
  // FTP commands take the folder as typed: "backups" with "x.zip" gives "backups/x.zip" inside the
  // login folder, "/" gives "/x.zip", and an empty folder gives just "x.zip".
  std::string command_path(const std::string& name) const override {
    if (folder_.empty()) return name;
    return folder_ == "/" ? "/" + name : folder_ + "/" + name;
  }
  void set_login(CURL* h) override {
    curl().curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
    // Explicit TLS whenever the server offers it; its certificate is checked.
    curl().curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  }
  // A denied access means a folder that is missing or cannot be opened when listing, and a refused
  // write otherwise; a failed quote command is reported as a delete problem only for Op::Remove.
  std::string explain(CURLcode rc, long response, Op op, const std::string& detail) override {
    switch (rc) {
      case CURLE_LOGIN_DENIED:
        return "Wrong login: " + describe() + " refused the user \"" + user_ + "\" with this password";
      case CURLE_PEER_FAILED_VERIFICATION:
        return "The TLS certificate of " + describe() + " is not trusted (" + detail + ")";
      case CURLE_SSL_CONNECT_ERROR:
        return "The TLS connection to " + describe() + " failed (" + detail + ")";
      case CURLE_REMOTE_ACCESS_DENIED:
        if (op == Op::List)
          return "The folder " + folder_text() + " does not exist on " + describe() + " or cannot be opened";
        return "No write permission in the folder " + folder_text() + " on " + describe();
      case CURLE_UPLOAD_FAILED:
        return "No write permission in the folder " + folder_text() + " on " + describe() +
               " (the server answered " + std::to_string(response) + ")";
      case CURLE_QUOTE_ERROR:
        if (op == Op::Remove)
          return "Cannot delete in the folder " + folder_text() + " on " + describe() + " (" + detail + ")";
        return "No write permission in the folder " + folder_text() + " on " + describe() + " (" + detail +
               ")";
      default:
        return describe() + " failed: " + detail;
    }
  }
};

class SftpStore : public FileServerStore {
 public:
  // A user name is required. Without a password, the first of id_ed25519, id_ecdsa and id_rsa
  // found in $HOME/.ssh becomes the key, and with no HOME or no key the store cannot be made. The
  // known_hosts file is created with mode 0600 when absent, and O_APPEND leaves an existing file's
  // content as it is.
  SftpStore(const ojson& creds, fs::path known_hosts, const std::atomic<bool>& stop)
      : FileServerStore("sftp", "SFTP", creds, 22, stop), known_hosts_(std::move(known_hosts)) {
    if (user_.empty()) throw RemoteError("No user name was given for the SFTP server");
    if (password_.empty()) {
      const char* home = std::getenv("HOME");
      for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        const fs::path p = fs::path(home ? home : "") / ".ssh" / name;
        if (home && fs::exists(p)) {
          key_file_ = p;
          break;
        }
      }
      if (key_file_.empty()) {
        throw RemoteError(
            "No password was given and no SSH key was found in ~/.ssh "
            "(id_ed25519, id_ecdsa or id_rsa) to log in to the SFTP server");
      }
    }
    // A private file from the start: libssh2 keeps the mode of a file it rewrites.
    make_private_dirs(known_hosts_.parent_path());
    const int fd = ::open(known_hosts_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }

  // SFTP quote commands get full paths in double quotes, so names with blanks or quotes stay
  // whole.
  void remove_file(const std::string& name) override { commands({"rm " + quoted(name)}, Op::Remove); }
  // Lists the subfolder with folder_ pointed at it, restored at the end of the block or on a
  // throw, then deletes each file and finally the folder in one command run, since rmdir needs the
  // folder empty.
  void remove_folder(const std::string& name) override {
    std::vector<std::string> list;
    const std::string saved = folder_;
    {
      folder_ = folder_.empty() ? name : folder_ + "/" + name;
      struct Restore {
        std::string& f;
        std::string v;
        ~Restore() { f = v; }
      } restore{folder_, saved};
      for (const auto& n : names(""))
        list.push_back(n);
    }
    std::vector<std::string> cmds;
    for (const auto& n : list)
      cmds.push_back("rm " + quoted(name + "/" + n));
    cmds.push_back("rmdir " + quoted(name));
    commands(cmds, Op::Remove);
  }
  // Runs as Op::Upload, so a refused mkdir reads as a missing write permission.
  void make_folder(const std::string& name) override { commands({"mkdir " + quoted(name)}, Op::Upload); }
  void rename(const std::string& from, const std::string& to) override {
    commands({"rename " + quoted(from) + " " + quoted(to)}, Op::Command);
  }

 protected:
  // An absolute path is absolute on the server; any other is inside the user's home ("/~/").
  std::string folder_url() override {
    std::string url = base_url();
    if (folder_.empty()) return url + "~/";
    if (folder_.front() == '/') {
      return url + escape_path(handle_.get(), folder_.substr(1)) + (folder_.size() > 1 ? "/" : "");
    }
    return url + "~/" + escape_path(handle_.get(), folder_) + "/";
  }
  // Quote commands need full paths, and "/~/" stands for the home folder in libcurl's SFTP paths:
  // folder "b" with name "x.zip" gives "/~/b/x.zip".
  std::string command_path(const std::string& name) const override {
    if (folder_.empty()) return "/~/" + name;
    if (folder_.front() == '/') return folder_ == "/" ? "/" + name : folder_ + "/" + name;
    return "/~/" + folder_ + "/" + name;
  }
  // libcurl's quoting of a path with blanks: double quotes, with \ and " escaped.
  std::string quoted(const std::string& name) const {
    std::string out = "\"";
    for (char c : command_path(name)) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  // With a password, password and keyboard-interactive login are allowed; without one, only
  // public-key login with the key file the constructor found.
  void set_login(CURL* h) override {
    if (!password_.empty()) {
      curl().curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
      curl().curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES,
                              static_cast<long>(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
    } else {
      curl().curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PUBLICKEY));
      curl().curl_easy_setopt(h, CURLOPT_SSH_PRIVATE_KEYFILE, key_file_.c_str());
      const fs::path pub = key_file_.string() + ".pub";
      // Empty: libssh2 derives the public key from the private one.
      pub_text_ = fs::exists(pub) ? pub.string() : "";
      curl().curl_easy_setopt(h, CURLOPT_SSH_PUBLIC_KEYFILE, pub_text_.c_str());
    }
    // Folders this store creates get mode 0700.
    curl().curl_easy_setopt(h, CURLOPT_NEW_DIRECTORY_PERMS, 0700L);
    // Every connection's host key goes through key_cb with this store as its data; the flag is
    // cleared for each operation, so explain reports a changed key only for the operation that saw
    // one.
    curl().curl_easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, known_hosts_.c_str());
    curl().curl_easy_setopt(h, CURLOPT_SSH_KEYFUNCTION, key_cb);
    curl().curl_easy_setopt(h, CURLOPT_SSH_KEYDATA, this);
    host_key_changed_ = false;
  }

  // A rejected host key comes before the libcurl code, because it is what made the connection
  // fail.
  std::string explain(CURLcode rc, long, Op op, const std::string& detail) override {
    if (host_key_changed_) {
      return "The host key of " + url_host(host_) + ":" + std::to_string(port_) +
             " has changed since the first connection, so the connection was refused: the server may "
             "be an impostor. If it was reinstalled, remove its line from " +
             known_hosts_.string();
    }
    switch (rc) {
      case CURLE_LOGIN_DENIED:
        if (password_.empty()) {
          return "Wrong login: " + describe() + " refused the user \"" + user_ + "\" with the SSH key " +
                 key_file_.string();
        }
        return "Wrong login: " + describe() + " refused the user \"" + user_ + "\" with this password";
      case CURLE_PEER_FAILED_VERIFICATION:
        return "The host key of " + describe() + " was refused (" + detail + ")";
      // A missing remote path while listing or uploading means the configured folder does not
      // exist.
      case CURLE_REMOTE_FILE_NOT_FOUND:
        if (op == Op::Upload) return "The folder " + folder_text() + " does not exist on " + describe();
        if (op == Op::List) return "The folder " + folder_text() + " does not exist on " + describe();
        return describe() + " failed: " + detail;
      case CURLE_REMOTE_ACCESS_DENIED:
        if (op == Op::List)
          return "The folder " + folder_text() + " cannot be opened on " + describe() +
                 " (permission denied)";
        return "No write permission in the folder " + folder_text() + " on " + describe();
      case CURLE_UPLOAD_FAILED:
        return "No write permission in the folder " + folder_text() + " on " + describe();
      case CURLE_QUOTE_ERROR:
        if (op == Op::Remove)
          return "Cannot delete in the folder " + folder_text() + " on " + describe() + " (" + detail + ")";
        return "No write permission in the folder " + folder_text() + " on " + describe() + " (" + detail +
               ")";
      case CURLE_SSH:
        return "The SSH connection to " + describe() + " failed (" + detail + ")";
      default:
        return describe() + " failed: " + detail;
    }
  }

 private:
  // The OpenSSH type word that is written to and compared in known_hosts for each libcurl key
  // type; a type without a case reads as "unknown".
  static const char* key_type_name(curl_khtype t) {
    switch (t) {
      case CURLKHTYPE_RSA1:
        return "rsa1";
      case CURLKHTYPE_RSA:
        return "ssh-rsa";
      case CURLKHTYPE_DSS:
        return "ssh-dss";
      case CURLKHTYPE_ECDSA:
        return "ecdsa-sha2-nistp256";
      case CURLKHTYPE_ED25519:
        return "ssh-ed25519";
      default:
        return "unknown";
    }
  }

  // The first key seen for a host is kept; a different one later is refused. The file is
  // read and written here in the OpenSSH format, one "[host]:port type key" line a host.
  static int key_cb(CURL*, const curl_khkey*, const curl_khkey* found, curl_khmatch, void* user) {
    auto* self = static_cast<SftpStore*>(user);
    // One mutex for all stores, so two stores reading and appending the file at the same time do
    // not interleave their lines.
    static std::mutex file_mutex;
    std::lock_guard lock(file_mutex);
    // A nonzero len means raw key bytes, which are base64-encoded as in OpenSSH files; a zero len
    // means libcurl already gave the key as text.
    const std::string key =
        found->len > 0 ? base64_encode(std::string_view(found->key, found->len)) : std::string(found->key);
    // The host alone for port 22 and "[host]:port" otherwise, as OpenSSH writes them: port 2222
    // gives "[h]:2222".
    const std::string pattern =
        self->port_ == 22 ? self->host_ : "[" + self->host_ + "]:" + std::to_string(self->port_);
    std::ifstream in(self->known_hosts_);
    std::string line;
    // Lines with fewer than three words are skipped, and the first word may list several hosts
    // separated by commas. The first line whose hosts match decides: the same type and key
    // accepts, and anything else marks the key as changed and rejects.
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string hosts, type, k;
      if (!(words >> hosts >> type >> k)) continue;
      std::istringstream hs(hosts);
      std::string h;
      bool match = false;
      while (std::getline(hs, h, ','))
        match = match || h == pattern;
      if (!match) continue;
      if (type == key_type_name(found->keytype) && k == key) return CURLKHSTAT_FINE;
      self->host_key_changed_ = true;
      return CURLKHSTAT_REJECT;
    }
    // No line matched, so the key is trusted on first use and appended; a failed write rejects the
    // connection instead of accepting a key that was not recorded.
    in.close();
    std::ofstream out(self->known_hosts_, std::ios::app);
    out << pattern << ' ' << key_type_name(found->keytype) << ' ' << key << '\n';
    out.flush();
    if (!out) return CURLKHSTAT_REJECT;
    return CURLKHSTAT_FINE;
  }

  fs::path known_hosts_;
  fs::path key_file_;
  std::string pub_text_;
  bool host_key_changed_ = false;
};

// S3 and S3-compatible services, path-style at a custom endpoint, virtual-hosted at Amazon.
class S3Store : public Destination {
 public:
  // Reads and checks the keys, the bucket and the region (us-east-1 when empty), then builds
  // base_, the URL every object key is appended to. With no endpoint, Amazon is addressed
  // virtual-hosted ("b.s3.eu-west-1.amazonaws.com/"), except for a bucket name holding a dot,
  // which goes path-style ("s3.eu-west-1.amazonaws.com/my.b/").
  S3Store(const ojson& creds, const std::atomic<bool>& stop) : Destination(stop) {
    access_ = trim(text_of(creds, "accessKey"));
    secret_ = text_of(creds, "secretKey");
    bucket_ = trim(text_of(creds, "bucket"));
    region_ = trim(text_of(creds, "region"));
    if (region_.empty()) region_ = "us-east-1";
    if (access_.empty() || secret_.empty())
      throw RemoteError("The access key ID and the secret access key are both needed for S3");
    if (bucket_.empty()) throw RemoteError("No bucket name was given for S3");
    for (unsigned char c : bucket_) {
      if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) {
        throw RemoteError("The bucket name \"" + bucket_ +
                          "\" is not valid: letters, digits, '-', '.' and '_' only");
      }
    }
    for (unsigned char c : region_) {
      if (!(std::isalnum(c) || c == '-')) throw RemoteError("The region \"" + region_ + "\" is not valid");
    }
    if (has_control(access_)) throw RemoteError("The access key ID must not hold control characters");
    std::string endpoint = trim(text_of(creds, "host"));
    if (endpoint.empty()) {
      const bool dotted = bucket_.find('.') != std::string::npos;
      host_label_ =
          dotted ? "s3." + region_ + ".amazonaws.com" : bucket_ + ".s3." + region_ + ".amazonaws.com";
      base_ = "https://" + host_label_ + (dotted ? "/" + bucket_ + "/" : "/");
    } else {
      std::string scheme = "https";
      if (endpoint.rfind("http://", 0) == 0) {
        scheme = "http";
        endpoint = endpoint.substr(7);
      } else if (endpoint.rfind("https://", 0) == 0) {
        endpoint = endpoint.substr(8);
      } else if (endpoint.find("://") != std::string::npos) {
        throw RemoteError("The endpoint \"" + endpoint + "\" must be an http:// or https:// address");
      }
      while (!endpoint.empty() && endpoint.back() == '/')
        endpoint.pop_back();
      host_label_ = endpoint;
      for (unsigned char c : endpoint) {
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\') {
          throw RemoteError("The endpoint \"" + endpoint + "\" is not a valid address (host and port only)");
        }
      }
      if (endpoint.empty()) throw RemoteError("The endpoint address is empty");
      base_ = scheme + "://" + endpoint + "/" + bucket_ + "/";
      scheme_ = scheme;
    }
  }

  std::string location() const override { return "s3://" + host_label_ + "/" + bucket_; }
  std::string describe() const override { return "the bucket \"" + bucket_ + "\" at " + host_label_; }
  // Each object PUT appears whole or not at all, so the publish step writes under the final name
  // and never calls rename, which throws here.
  bool renames() const override { return false; }
  // Nothing to do: a key holding "/" is enough for a folder to show in listings.
  void make_folder(const std::string&) override {}
  void rename(const std::string&, const std::string&) override { throw RemoteError("S3 has no renames"); }

  // Writes a small object from memory with POSTFIELDS, sent as PUT because request() sets the
  // method last, then deletes it, which proves the keys and write access.
  void probe() override {
    const std::string name = ".kestro-probe-" + random_id(8);
    std::string body = "kestro-api write test\n";
    request("PUT", key_url(name), Op::Upload, [&](CURL* h) {
      curl().curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    });
    remove_file(name);
  }

  // Lists with the delimiter "/", so only direct children of the prefix come back: object keys
  // from each <Key>, plus each <Prefix> text that ends in "/" and is longer than one character,
  // with that "/" cut. Pages are fetched while IsTruncated is "true" and a NextContinuationToken
  // is given.
  std::vector<std::string> names(const std::string& prefix) override {
    std::vector<std::string> out;
    std::string token;
    for (;;) {
      // The parameters in sorted order: the signature covers them in that order, and this
      // libcurl signs the query as it is written.
      std::string url = base_ + "?";
      if (!token.empty()) url += "continuation-token=" + escape(handle_.get(), token) + "&";
      url += "delimiter=%2F&list-type=2&prefix=" + escape(handle_.get(), prefix);
      const std::string body = request("GET", url, Op::List, [](CURL*) {});
      for (const auto& k : tags(body, "Key"))
        out.push_back(k);
      for (auto p : tags(body, "Prefix")) {
        if (p.size() > 1 && p.back() == '/') {
          p.pop_back();
          out.push_back(p);
        }
      }
      const auto truncated = tags(body, "IsTruncated");
      const auto next = tags(body, "NextContinuationToken");
      // Stops on the last page, and also when a reply lacks either tag, so a malformed reply
      // cannot loop forever.
      if (truncated.empty() || truncated.front() != "true" || next.empty()) break;
      token = next.front();
    }
    return out;
  }

  void put(const fs::path& file, const std::string& name, const UploadProgress& progress) override {
    UploadSource source(file, progress);
    request("PUT", key_url(name), Op::Upload, [&](CURL* h) { source.set(h); });
  }

  // A 404 on DELETE counts as success in request(), so deleting a missing key does not throw.
  void remove_file(const std::string& name) override {
    request("DELETE", key_url(name), Op::Remove, [](CURL*) {});
  }

  // Deletes, one request each, every key that names() returns for the prefix "name/".
  void remove_folder(const std::string& name) override {
    for (const auto& key : names(name + "/"))
      remove_file(key);
  }

 private:
  // escape_path keeps the "/" separators of the key, so "b_2/part1" stays a nested key.
  std::string key_url(const std::string& key) { return base_ + escape_path(handle_.get(), key); }

  // The texts of every <tag>...</tag> in a reply, XML entities decoded.
  static std::vector<std::string> tags(const std::string& xml, const std::string& tag) {
    std::vector<std::string> out;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    // A plain string search with no XML parser: only exact <tag> openings match, and a missing
    // close tag ends the search.
    for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
      at += open.size();
      const std::size_t end = xml.find(close, at);
      if (end == std::string::npos) break;
      std::string v = xml.substr(at, end - at);
      std::string decoded;
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Only the five predefined entities are decoded; any other '&' is kept and the text after
        // it is copied as it is: "a&amp;b" gives "a&b", while "a&x;b" stays "a&x;b".
        if (v[i] == '&') {
          const std::size_t semi = v.find(';', i);
          const std::string ent = semi == std::string::npos ? "" : v.substr(i + 1, semi - i - 1);
          if (ent == "amp")
            decoded += '&';
          else if (ent == "lt")
            decoded += '<';
          else if (ent == "gt")
            decoded += '>';
          else if (ent == "quot")
            decoded += '"';
          else if (ent == "apos")
            decoded += '\'';
          else {
            decoded += '&';
            continue;
          }
          i = semi;
        } else {
          decoded += v[i];
        }
      }
      out.push_back(decoded);
      at = end + close.size();
    }
    return out;
  }

  template <typename F>
  std::string request(const char* method, const std::string& url, Op op, F&& configure) {
    // Each request resets the shared handle and sets everything again; the header list is local
    // because it only has to live until curl_easy_perform returns.
    CURL* h = handle_.get();
    curl().curl_easy_reset(h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string body;
    CurlList headers;
    // libcurl signs the request (SigV4); the payload itself is not hashed, so uploads stream.
    headers.add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
    // The provider string "aws:amz:region:s3" tells libcurl the signing service and region; the
    // access key and secret go in as user name and password.
    const std::string sigv4 = "aws:amz:" + region_ + ":s3";
    set_common_options(h, url, scheme_, errbuf, this);
    curl().curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl().curl_easy_setopt(h, CURLOPT_USERNAME, access_.c_str());
    curl().curl_easy_setopt(h, CURLOPT_PASSWORD, secret_.c_str());
    curl().curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    curl().curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    configure(h);
    // Set after configure so it overrides the method implied by UPLOAD or POSTFIELDS, which is how
    // probe's in-memory body is sent as a PUT.
    curl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    const CURLcode rc = curl().curl_easy_perform(h);
    // Transport failures throw here; CURLE_OK only means the HTTP exchange finished, so the status
    // is read next.
    if (rc == CURLE_ABORTED_BY_CALLBACK && should_stop()) throw Stopped();
    const std::string detail = errbuf[0] ? errbuf : curl().curl_easy_strerror(rc);
    switch (rc) {
      case CURLE_OK:
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        throw RemoteError("Unknown host \"" + host_label_ + "\": the name cannot be resolved");
      case CURLE_COULDNT_CONNECT:
        throw RemoteError("The connection to " + host_label_ +
                          " was refused: no S3 service is listening there");
      case CURLE_OPERATION_TIMEDOUT:
        throw RemoteError("The S3 service at " + host_label_ + " did not answer in time");
      case CURLE_PEER_FAILED_VERIFICATION:
        throw RemoteError("The TLS certificate of " + host_label_ + " is not trusted (" + detail + ")");
      default:
        throw RemoteError("The S3 service at " + host_label_ + " failed: " + detail);
    }
    long status = 0;
    curl().curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) return body;
    // Errors are classified by the S3 <Code> in the body first, then by the bare status: a 403
    // with no code reads as missing permission, and a 404 while listing as a missing bucket.
    const auto codes = tags(body, "Code");
    const std::string code = codes.empty() ? "" : codes.front();
    const std::string what = code.empty() ? "status " + std::to_string(status) : code;
    if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" || code == "InvalidSecurity" ||
        (status == 401 && code.empty())) {
      throw RemoteError("Wrong login: the S3 service refused this access key ID and secret access key (" +
                        what + ")");
    }
    if (code == "NoSuchBucket" || (status == 404 && op == Op::List)) {
      throw RemoteError("The bucket \"" + bucket_ + "\" does not exist at " + host_label_);
    }
    if (code == "AuthorizationHeaderMalformed" || code == "PermanentRedirect" || status == 301) {
      throw RemoteError("The bucket \"" + bucket_ + "\" is not in the region \"" + region_ + "\" (" + what +
                        ")");
    }
    if (code == "AccessDenied" || status == 403) {
      if (op == Op::List)
        throw RemoteError("No permission to list the bucket \"" + bucket_ + "\" (" + what + ")");
      throw RemoteError("No write permission in the bucket \"" + bucket_ + "\" (" + what + ")");
    }
    // A 404 while deleting means the object is gone already, which makes repeated deletes
    // harmless.
    if (status == 404 && op == Op::Remove) return body;  // gone already
    throw RemoteError("The S3 service at " + host_label_ + " answered " + what);
  }

  // access_ and secret_ are passed to libcurl only as the signing user name and password; neither
  // appears in location(), describe() or any error text.
  std::string access_, secret_, bucket_, region_;
  std::string host_label_, base_;
  std::string scheme_ = "https";
  CurlHandle handle_;
};

}  // namespace

// Text for a provider that has no class in this file; provider_display_name turns the option value
// into the name shown.
std::string unsupported_store_message(const std::string& provider) {
  return "The remote store " + provider_display_name(provider) +
         " is not supported by this build of the backup service: it needs its provider's sign-in "
         "service on the internet; choose FTP, SFTP, S3 or a local folder";
}

// Only constructs the store: settings are checked and a bad one throws RemoteError, but nothing
// connects and libcurl is not needed until the first transfer. A missing cloudCredentials becomes
// an empty object, so each store's checks say what is missing, and SFTP keeps its known_hosts file
// in the data folder.
std::unique_ptr<Destination> open_remote_store(const ojson& options, const fs::path& data_folder,
                                               const std::atomic<bool>& stop) {
  const std::string provider = options.value("cloudProvider", std::string("ftp"));
  const ojson creds = options.contains("cloudCredentials") ? options["cloudCredentials"] : ojson::object();
  if (provider == "ftp") return std::make_unique<FtpStore>(creds, stop);
  if (provider == "sftp") return std::make_unique<SftpStore>(creds, data_folder / "known_hosts", stop);
  if (provider == "s3") return std::make_unique<S3Store>(creds, stop);
  throw RemoteError(unsupported_store_message(provider));
}

}  // namespace kestro::service
