#pragma once
// The bridge's HTTP client: libcurl's multi interface driven by one I/O thread of its own, so
// that any number of requests can wait on a silent server without holding a thread that other
// calls or the runtime's timers need. Every request gets a client (an easy handle) and a
// connection of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestro::http {

// One request: no proxy, no time limit, HTTP/1.1, a fresh connection, no redirect followed.
struct Exchange {
  std::string method;                // sent as it is
  std::string url;                   // absolute http address, without fragment
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent unchanged when present, the empty text included
};

struct ExchangeResult {
  bool head_received = false;  // false: the request could not be made or sent, or the reply was not HTTP
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final reply, in order
  std::string body;                                          // the raw bytes read
  bool body_complete = false;                                // the body was read to its end
  std::string error;                                         // libcurl's description of a failure
};

// An HTTP client with the bridge's fixed settings: one easy handle.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A new client. Its easy handle is made by open() on the I/O thread, which loads libcurl
  // when the first request comes, so the caller's thread never waits for the library.
  static std::unique_ptr<Client> make();
  // Makes the easy handle once; false when libcurl cannot be loaded or cannot make one.
  bool open();
  void* handle() const { return handle_; }

 private:
  explicit Client(void* handle) : handle_(handle) {}
  void* handle_;
};

// Sends `exchange` with `client` on the I/O thread and calls `done` there when the reply has
// been read, the connection failed or broke. Returns at once; any thread.
void send(std::unique_ptr<Client> client, Exchange exchange, std::function<void(ExchangeResult)> done);

}  // namespace kestro::http
