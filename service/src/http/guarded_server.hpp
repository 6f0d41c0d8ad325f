// The HTTP server of the service, in front of the HTTP library's request handling.
//
// One thread watches every connection until the head of its next request (request line
// and headers) is in, within limits of size, count and time, so a client that sends
// slowly or endlessly holds no worker. A head that is too long, too slow, announces a body
// over the limit or lacks the admission (the token) is answered by that thread and the
// connection closed; the body of such a request is never read. Admitted requests go to a
// pool of workers that grows up to a bound, so long streaming replies do not keep the
// short requests of the same client waiting.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestro::service {

struct ServerLimits {
  std::size_t request_line_bytes = 8192;
  std::size_t head_bytes = 16384;  // request line and headers together
  std::size_t header_count = 100;
  std::size_t body_bytes = 8u << 20;
  std::chrono::milliseconds head_deadline{10000};  // from the head's first byte
  std::chrono::milliseconds idle_timeout{30000};   // a kept-alive connection between requests
  std::chrono::milliseconds read_timeout{10000};   // one wait for body bytes
  std::chrono::milliseconds write_timeout{10000};  // one wait for the client to take bytes
  std::size_t waiting_connections = 512;           // still sending their head; oldest goes first
  std::size_t workers = 128;
};

class GuardedServer : public httplib::Server {
 public:
  // Decides from the method and the value of the admission header whether the request may
  // be handled at all; a refused one is answered 401.
  using Admission = std::function<bool(std::string_view method, std::string_view credential)>;
  // The body of an answer the server gives itself (status and a short reason).
  using ReplyBody = std::function<std::string(int status, const std::string& reason)>;

  GuardedServer(ServerLimits limits, std::string admission_header, Admission admit, ReplyBody body,
                httplib::Headers reply_headers);
  ~GuardedServer() override;

  // 127.0.0.1:port; false (errno set) when it cannot be bound.
  bool bind_loopback(int port);
  // Serves until stop(); returns once every worker has ended.
  void serve();
  // Safe from any thread and more than once, also before serve().
  void stop();

 private:
  struct Connection {
    int fd = -1;
    std::string buffer;
    std::chrono::steady_clock::time_point deadline;
    bool head_started = false;
    bool draining = false;  // answered and closed for writing; discarding what still comes
    std::size_t drained = 0;
  };
  enum class HeadState { Incomplete, Ready, Answered };

  void intake_loop();
  void accept_new(std::vector<Connection>& waiting);
  void wait_for_head(Connection& c);
  HeadState examine(Connection& c);
  void answer_and_drain(Connection& c, int status, const std::string& reason);
  void dispatch(Connection c);
  void worker_loop();
  // Serves one request of the connection; true when it moved a large request or reply.
  bool serve_one(Connection c);
  void wake();

  const ServerLimits limits_;
  const std::string admission_header_;
  const Admission admit_;
  const ReplyBody reply_body_;
  const httplib::Headers reply_headers_;

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::deque<Connection> jobs_;
  std::vector<Connection> returned_;  // kept-alive connections back from the workers
  std::set<int> busy_fds_;            // connections a worker is serving
  std::vector<std::thread> workers_;
  std::size_t idle_workers_ = 0;
};

}  // namespace kestro::service
