#include "bridge/http_client.hpp"

// The calls go through a table of pointers, which the header's checking macros cannot wrap.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kestro/client_library.hpp"

namespace kestro::http {
namespace {

// libcurl is opened by the I/O thread when the first request comes, not linked: with its TLS,
// LDAP and SSH libraries it adds some 15 ms of loading and start-up code to every start of the
// shell, before the window can come up. Nor is it loaded on another thread during start-up: the
// loader's lock, held all that time, would hold up the UI thread's own loading of modules.
// clang-format off
#define LIBCURL_FUNCTIONS(X) \
  X(curl_global_init) \
  X(curl_easy_init) \
  X(curl_easy_cleanup) \
  X(curl_easy_setopt) \
  X(curl_easy_strerror) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_multi_init) \
  X(curl_multi_add_handle) \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform) \
  X(curl_multi_info_read) \
  X(curl_multi_poll) \
  X(curl_multi_wakeup)
// clang-format on

struct Libcurl {
  LIBCURL_FUNCTIONS(KESTRO_LIBRARY_POINTER)
};

ClientLibrary<Libcurl> libcurl_library(
    "libcurl.so.4", [](auto& library, auto& functions) { LIBCURL_FUNCTIONS(KESTRO_LIBRARY_RESOLVE) },
    [](const Libcurl& functions) { functions.curl_global_init(CURL_GLOBAL_DEFAULT); });

// The library's functions, or nothing when it cannot be loaded.
const Libcurl* curl() {
  try {
    return &libcurl_library.get<std::runtime_error>("The command bridge");
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

// The functions where a handle of libcurl's already exists, which only the loaded library makes.
const Libcurl& loaded() { return *curl(); }

// A request that cannot be made, libcurl being missing or out of handles.
constexpr const char* kNoClient = "error building the HTTP client";

struct Transfer {
  std::unique_ptr<Client> client;
  Exchange exchange;
  std::function<void(ExchangeResult)> done;
  curl_slist* header_list = nullptr;
  ExchangeResult result;
  bool in_final_head = false;

  ~Transfer() {
    client.reset();  // the handle goes before the header list it points to
    if (header_list) loaded().curl_slist_free_all(header_list);
  }
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A body of announced length is read into room made for it at once, not grown chunk by chunk
// (a reply of 300 KB would be copied some ten times over). The room made is bounded: the length
// is the peer's word.
void reserve_for(ExchangeResult& result, const std::pair<std::string, std::string>& header) {
  constexpr std::size_t kMostReserved = 16 * 1024 * 1024;
  const auto& [name, value] = header;
  if (name.size() != 14 || !std::equal(name.begin(), name.end(), "content-length", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      }))
    return;
  std::size_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return;
    length = length * 10 + static_cast<std::size_t>(c - '0');
    if (length > kMostReserved) return;
  }
  result.body.reserve(length);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new reply head (an interim 1xx reply may come before the final one).
    t->result.headers.clear();
    t->in_final_head = false;
    t->result.head_received = false;
    auto space = line.find(' ');
    unsigned status = 0;
    for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size() && i < space + 4;
         ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      status = status * 10 + static_cast<unsigned>(line[i] - '0');
    }
    t->result.status = static_cast<std::uint16_t>(status);
    t->in_final_head = status >= 200;
  } else if (line == "\r\n" || line == "\n") {
    if (t->in_final_head) t->result.head_received = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->result.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim_ows(line.substr(colon + 1))));
    reserve_for(t->result, t->result.headers.back());
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->result.body.append(data, size * count);
  return size * count;
}

// Sets up the easy handle; false when libcurl refuses a setting.
bool configure(Transfer& t) {
  const Libcurl& lib = loaded();
  CURL* easy = static_cast<CURL*>(t.client->handle());
  const Exchange& ex = t.exchange;
  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(lib.curl_easy_setopt(easy, CURLOPT_URL, ex.url.c_str()));
  // The address has been normalised already; libcurl must send its path as it is.
  set(lib.curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L));
  set(lib.curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http"));
  set(lib.curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  // Straight to the address, whatever the proxy variables of the environment say.
  set(lib.curl_easy_setopt(easy, CURLOPT_PROXY, ""));
  set(lib.curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"));
  set(lib.curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  // No time limit. A connect timeout of 0 would mean libcurl's default of 300 s, so the
  // largest value libcurl keeps without overflow stands for "none" (about 24 days).
  set(lib.curl_easy_setopt(easy, CURLOPT_TIMEOUT, 0L));
  set(lib.curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(INT_MAX / 1000 - 1)));
  set(lib.curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
  set(lib.curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
  set(lib.curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(lib.curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header));
  set(lib.curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t));
  set(lib.curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body));
  set(lib.curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t));
  set(lib.curl_easy_setopt(easy, CURLOPT_PRIVATE, &t));

  for (const auto& h : ex.headers)
    t.header_list = lib.curl_slist_append(t.header_list, h.c_str());
  // libcurl would otherwise hold a large body back behind "Expect: 100-continue".
  t.header_list = lib.curl_slist_append(t.header_list, "Expect:");
  set(lib.curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list));

  if (ex.body) {
    set(lib.curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size())));
    set(lib.curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ex.body->data()));
    set(lib.curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, ex.method.c_str()));
  } else if (ex.method == "GET") {
    set(lib.curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else {
    // The method alone: no content, so no Content-Length or Content-Type either.
    set(lib.curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, ex.method.c_str()));
  }
  return ok;
}

class Loop {
 public:
  Loop() {
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  void add(std::unique_ptr<Transfer> t) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(t));
    if (multi_) loaded().curl_multi_wakeup(multi_);
    arrived_.notify_one();
  }

 private:
  void run() {
    const Libcurl* library = curl();
    {
      std::lock_guard lock(mutex_);
      if (library) multi_ = library->curl_multi_init();
    }
    if (!multi_) return fail_every_transfer();
    const Libcurl& lib = *library;
    while (true) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex_);
        fresh.swap(incoming_);
      }
      for (auto& t : fresh)
        start(std::move(t));
      int running = 0;
      lib.curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = lib.curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        finish(msg->easy_handle, msg->data.result);
      }
      // Sleeps until a socket is ready, a transfer is added, or libcurl's own timer is due.
      lib.curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Without libcurl no request can be made: each fails as a request that could not be sent.
  void fail_every_transfer() {
    std::unique_lock lock(mutex_);
    while (true) {
      arrived_.wait(lock, [this] { return !incoming_.empty(); });
      auto fresh = std::move(incoming_);
      incoming_.clear();
      lock.unlock();
      for (auto& t : fresh) {
        t->result.error = kNoClient;
        complete(std::move(t));
      }
      lock.lock();
    }
  }

  void start(std::unique_ptr<Transfer> t) {
    if (!t->client->open()) {
      t->result.error = kNoClient;
      complete(std::move(t));
      return;
    }
    CURL* easy = static_cast<CURL*>(t->client->handle());
    if (!configure(*t) || loaded().curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      t->result.error = "the request could not be set up";
      complete(std::move(t));
      return;
    }
    active_.emplace(easy, std::move(t));
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    const Libcurl& lib = loaded();
    lib.curl_multi_remove_handle(multi_, easy);
    if (!t->result.head_received) {
      t->result.error = lib.curl_easy_strerror(code == CURLE_OK ? CURLE_WEIRD_SERVER_REPLY : code);
    } else {
      t->result.body_complete = code == CURLE_OK;
      if (code != CURLE_OK) t->result.error = lib.curl_easy_strerror(code);
    }
    complete(std::move(t));
  }

  static void complete(std::unique_ptr<Transfer> t) {
    auto done = std::move(t->done);
    ExchangeResult result = std::move(t->result);
    t.reset();  // the client and its connection end before the answer goes out
    try {
      if (done) done(std::move(result));
    } catch (...) {
      // A completion handler's failure must not end the loop that serves every other request.
    }
  }

  CURLM* multi_ = nullptr;  // set once by the loop thread, under the lock
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::map<CURL*, std::unique_ptr<Transfer>> active_;  // touched by the loop thread only
  std::thread thread_;
};

Loop& shared_loop() {
  // Never destroyed: transfers may still be under way while the process exits.
  static Loop* loop = new Loop();
  return *loop;
}

}  // namespace

Client::~Client() {
  if (handle_) loaded().curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::unique_ptr<Client> Client::make() { return std::unique_ptr<Client>(new Client(nullptr)); }

bool Client::open() {
  if (!handle_) {
    const Libcurl* lib = curl();
    handle_ = lib ? lib->curl_easy_init() : nullptr;
  }
  return handle_ != nullptr;
}

void send(std::unique_ptr<Client> client, Exchange exchange, std::function<void(ExchangeResult)> done) {
  auto t = std::make_unique<Transfer>();
  t->client = std::move(client);
  t->exchange = std::move(exchange);
  t->done = std::move(done);
  shared_loop().add(std::move(t));
}

}  // namespace kestro::http
