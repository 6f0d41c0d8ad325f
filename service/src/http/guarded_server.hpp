// The HTTP server of the service.
//
// Every request is read once, by RequestParser, which holds the limits of size and count while
// it parses. One thread watches every connection until the head of its next request (request
// line and headers) is in, within a deadline, so a client that sends slowly or endlessly
// holds no worker. A head the parser refuses, or one without the admission (the token), is
// answered by that thread and the connection closed; the body of such a request is never
// read. A request admitted to be answered at once (the preflight) is answered by that thread
// too. Every other admitted request goes, with its parser, to a pool of workers that grows up
// to a bound, so long streaming replies do not keep the short requests of the same client
// waiting; the worker reads its body through the same parser and runs the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/message.hpp"
#include "http/request_parser.hpp"

namespace kestro::service {

struct ServerLimits {
  ParseLimits request;  // the sizes and counts of one request, which its parser holds
  std::chrono::milliseconds head_deadline{10000};  // from the head's first byte
  std::chrono::milliseconds idle_timeout{30000};   // a kept-alive connection between requests
  std::chrono::milliseconds read_timeout{10000};   // one wait for body bytes
  std::chrono::milliseconds write_timeout{10000};  // one wait for the client to take bytes
  // Connections the intake watches at most (still sending their head, or kept alive between
  // requests); never more than half the descriptors the process may open. When full, an idle
  // kept-alive connection goes first, then the one that has waited longest for its head.
  std::size_t waiting_connections = 512;
  std::size_t workers = 128;
};

class GuardedServer {
 public:
  // What becomes of a request whose head is in.
  enum class Entry {
    Refused,  // answered 401
    AtOnce,   // answered by the intake thread itself: the handler must not wait for anything
    Worker,   // body read and handler run by a worker
  };
  // Decides from the method and the value of the admission header.
  using Admission = std::function<Entry(std::string_view method, std::string_view credential)>;
  // The body of an answer the server gives itself (status and a short reason).
  using ReplyBody = std::function<std::string(int status, const std::string& reason)>;
  // Answers a whole request; an exception becomes a 500.
  using Handler = std::function<void(Request&, Response&)>;

  GuardedServer(ServerLimits limits, std::string admission_header, Admission admit, ReplyBody body,
                Headers reply_headers, Handler handler);
  ~GuardedServer();
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // 127.0.0.1:port; false (errno set) when it cannot be bound.
  bool bind_loopback(int port);
  // Serves until stop(); returns once every worker has ended.
  void serve();
  // Safe from any thread and more than once, also before serve().
  void stop();

 private:
  struct Connection {
    int fd = -1;
    std::string buffer;  // read and not yet parsed
    std::unique_ptr<RequestParser> parser;
    std::chrono::steady_clock::time_point deadline;
    bool head_started = false;
    bool draining = false;  // answered and closed for writing; discarding what still comes
    std::size_t drained = 0;
  };
  enum class HeadState { Incomplete, Ready, Answered };

  void intake_loop();
  void accept_new(std::vector<Connection>& waiting);
  std::size_t waiting_cap() const;
  void wait_for_head(Connection& c);
  HeadState advance(Connection& c);
  void answer_at_once(Connection& c, bool& kept);
  std::string server_answer(int status, const std::string& reason) const;
  void answer_and_drain(Connection& c, int status, const std::string& reason);
  void dispatch(Connection c);
  void worker_loop();
  // Serves one request of the connection; true when it moved a large request or reply.
  bool serve_one(Connection c);
  // Writes the reply, each wait for the client bounded by write_ms; false when the client did
  // not take it all.
  bool write_reply(int fd, const Request& req, Response& res, bool keep_alive, int write_ms,
                   std::size_t& moved);
  void run_handler(Request& req, Response& res);
  void hand_back(Connection c);
  void wake();

  const ServerLimits limits_;
  const std::string admission_header_;
  const Admission admit_;
  const ReplyBody reply_body_;
  const Headers reply_headers_;
  const Handler handler_;

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::deque<Connection> jobs_;
  std::vector<Connection> returned_;  // kept-alive or draining connections back from the workers
  std::set<int> busy_fds_;            // connections a worker is serving
  std::vector<std::thread> workers_;
  std::size_t idle_workers_ = 0;
};

}  // namespace kestro::service
