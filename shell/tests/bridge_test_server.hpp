/*
 * Serves test traffic by passing each parsed Request to a handler and writing the returned Reply's
 * bytes out unchanged, while http_reply builds a well-formed reply and closed_port supplies a port
 * for refused connections. One mutex guards the stop flag, the open sockets, the worker list and
 * the recorded requests. One condition variable serves both connection waits and the wake-up of
 * delayed or hanging replies at shutdown. Tests drive the client, then read requests() and
 * connections(); hanging connections are released only when the destructor runs.
 */
#pragma once
// A loopback HTTP server for the bridge's tests, written on raw sockets so that a test controls
// every byte of the reply: it can answer by a table, break off mid-body, answer something that
// is not HTTP, or accept and never answer. Every connection is served by a thread of its own;
// the destructor closes all of them and joins every thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bridge_test {

struct Request {
  std::string method;
  std::string target;  // the request target exactly as it came
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The name match ignores case, so "content-length" finds "Content-Length"; with duplicate names,
  // the first one wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      if (std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
          }))
        return v;
    }
    return std::nullopt;
  }
};

struct Reply {
  std::string bytes;                   // written as they are
  std::chrono::milliseconds delay{0};  // before writing
  bool hang = false;                   // write nothing, hold the connection until the server stops
};

inline Reply http_reply(int status, std::string body, std::vector<std::string> headers = {}) {
  // The reason phrase is always "Status". Each header is given without its CRLF.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& h : headers)
    head += h + "\r\n";
  // Content-Length comes from the body, e.g. http_reply(404, "no") writes "Content-Length: 2".
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return Reply{head + body};
}

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // `read_request` false: the server accepts and reads nothing (a service that never answers).
  explicit Server(Handler handler, bool read_request = true)
      : handler_(std::move(handler)), read_request_(read_request) {
    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname then reads
    // back.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("bind");
    // A backlog of 512 lets many concurrent test connections queue before they are accepted.
    if (::listen(listen_fd_, 512) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. Setting stopping_ and shutting down every open socket under the lock makes
  // blocked recv and send calls in workers return. The notify wakes hanging and delayed waits.
  // Closing the listening socket makes accept fail so the acceptor exits, and only after that is
  // the worker list final.
  ~Server() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_fds_)
        ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      // The list is swapped out under the lock and joined without it, because each worker takes
      // mutex_ to remove its fd.
      workers.swap(workers_);
    }
    for (auto& t : workers)
      t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

  // Waits until `count` connections have been accepted (or `timeout` passed).
  bool wait_for_connections(int count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    // The predicate is rechecked on each notify from accept_loop.
    return cv_.wait_for(lock, timeout, [&] { return connections_.load() >= count; });
  }

 private:
  void accept_loop() {
    while (true) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      // accept fails once the destructor shuts the listening socket, which ends the loop.
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      // A connection accepted during shutdown was not in open_fds_ when the destructor shut them
      // down, so it is closed here instead of getting a worker that could block.
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.insert(fd);
      ++connections_;
      cv_.notify_all();
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Reply reply;
    if (!read_request_) {
      reply.hang = true;
    } else if (auto request = read(fd)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      // The handler runs without the lock. If read fails, reply stays default: empty bytes and no
      // hang, so only this side is shut.
      reply = handler_(*request);
    }
    if (reply.hang) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_; });
    } else {
      if (reply.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // Shutdown cuts a delay short, but the bytes are still sent.
        cv_.wait_for(lock, reply.delay, [&] { return stopping_; });
      }
      std::size_t sent = 0;
      while (sent < reply.bytes.size()) {
        ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
        // Sending stops on error or peer close. MSG_NOSIGNAL keeps a closed peer from raising
        // SIGPIPE.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      // Let the client read everything before the socket goes.
      char sink[256];
      // This drains until the client closes or the destructor shuts the socket down.
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
    }
    std::lock_guard lock(mutex_);
    // Erasing and closing under the lock keeps the destructor from shutting down a reused fd
    // number.
    open_fds_.erase(fd);
    ::close(fd);
  }

  static std::optional<Request> read(int fd) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // The loop reads until the blank line that ends the head. A peer that closes first yields
    // nullopt.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    Request request;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The method is the text before the first space and the target lies between the first and last
    // spaces, so "GET /a b HTTP/1.1" gives the target "/a b".
    std::size_t s1 = first.find(' '), s2 = first.rfind(' ');
    request.method = first.substr(0, s1);
    request.target = first.substr(s1 + 1, s2 - s1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      // Lines without a colon are skipped. Leading spaces of a value are stripped, and trailing
      // ones are kept.
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
          value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = e + 2;
    }
    std::size_t length = 0;
    if (auto cl = request.header("Content-Length")) length = std::stoul(*cl);
    // Bytes already received past the head start the body. Without Content-Length, the body is
    // only those bytes.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A body cut short is returned as received.
      if (n <= 0) break;
      request.body.append(buf, static_cast<std::size_t>(n));
    }
    return request;
  }

  Handler handler_;
  bool read_request_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
  // connections_ is atomic so connections() can read it without the lock.
  std::atomic<int> connections_{0};
};

// A loopback port with nothing listening on it (bound a moment ago, then closed).
inline std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket is closed before returning, so nothing listens on this port unless something else
  // takes it afterwards.
  return ntohs(addr.sin_port);
}

}  // namespace bridge_test
