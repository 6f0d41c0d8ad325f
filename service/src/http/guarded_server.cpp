#include "http/guarded_server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/peer_owner.hpp"

namespace kestro::service {
namespace {

using Clock = std::chrono::steady_clock;

// How long an answered, refused connection is given to read the answer before it is closed.
constexpr auto kDrainTime = std::chrono::milliseconds(2000);
constexpr std::size_t kDrainBytes = 1u << 20;
// A request and reply that move this much leave enough freed heap behind to hand back.
constexpr std::size_t kLargeExchange = 64 * 1024;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on fd; false on a timeout, an error or a hang-up without data.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return (p.revents & events) != 0;
  }
}

// Sends all of it, each wait for room bounded; false when the client does not take it.
bool send_all(int fd, const char* data, std::size_t size, int timeout_ms) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT, timeout_ms)) continue;
    return false;
  }
  return true;
}

// Whether the client closed its side (bytes it sent meanwhile mean it is still there).
bool peer_gone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) return true;
  char c;
  return (p.revents & POLLIN) && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A streamed reply's parts as HTTP chunks.
class ChunkSink : public StreamSink {
 public:
  ChunkSink(int fd, int timeout_ms, std::size_t& moved) : fd_(fd), timeout_ms_(timeout_ms), moved_(moved) {}
  bool write(const char* data, std::size_t size) override {
    if (!ok_ || done_) return false;
    if (size == 0) return true;
    char size_line[32];
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
    ok_ = send_all(fd_, size_line, static_cast<std::size_t>(n), timeout_ms_) &&
          send_all(fd_, data, size, timeout_ms_) && send_all(fd_, "\r\n", 2, timeout_ms_);
    moved_ += size;
    return ok_;
  }
  void done() override {
    if (!ok_ || done_) return;
    ok_ = send_all(fd_, "0\r\n\r\n", 5, timeout_ms_);
    done_ = true;
  }
  bool ok() const { return ok_; }
  bool finished() const { return done_; }

 private:
  int fd_;
  int timeout_ms_;
  std::size_t& moved_;
  bool ok_ = true;
  bool done_ = false;
};

}  // namespace

GuardedServer::GuardedServer(ServerLimits limits, std::string admission_header, Admission admit,
                             ReplyBody body, Headers reply_headers, Handler handler)
    : limits_(limits),
      admission_header_(std::move(admission_header)),
      admit_(std::move(admit)),
      reply_body_(std::move(body)),
      reply_headers_(std::move(reply_headers)),
      handler_(std::move(handler)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

GuardedServer::~GuardedServer() {
  stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool GuardedServer::bind_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Only SO_REUSEADDR: with SO_REUSEPORT a second process could bind the same port and
  // share the traffic instead of failing.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  listen_fd_ = fd;
  return true;
}

void GuardedServer::wake() {
  const uint64_t one = 1;
  const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

void GuardedServer::stop() {
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    // Workers blocked on a client see the end at once.
    for (int fd : busy_fds_)
      ::shutdown(fd, SHUT_RDWR);
  }
  work_cv_.notify_all();
  wake();
}

void GuardedServer::serve() {
  if (listen_fd_ >= 0 && !stopping_) intake_loop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : jobs_)
      ::close(c.fd);
    jobs_.clear();
    for (int fd : busy_fds_)
      ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  work_cv_.notify_all();
  for (auto& t : workers)
    t.join();
  std::lock_guard lock(mutex_);
  for (auto& c : returned_)
    ::close(c.fd);
  returned_.clear();
}

std::size_t GuardedServer::waiting_cap() const {
  rlimit r{};
  std::size_t cap = limits_.waiting_connections;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    cap = std::min<std::size_t>(cap, std::max<std::size_t>(8, static_cast<std::size_t>(r.rlim_cur) / 2));
  }
  return cap;
}

namespace {

// The connection to close when there is no room for another: oldest first among those that
// are answered and draining, then those kept alive with no request begun, then the rest.
template <typename C>
typename std::vector<C>::iterator evict_choice(std::vector<C>& waiting) {
  auto rank = [](const C& c) { return c.draining ? 0 : !c.head_started ? 1 : 2; };
  return std::min_element(waiting.begin(), waiting.end(), [&](const C& a, const C& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a.deadline < b.deadline;
  });
}

}  // namespace

void GuardedServer::accept_new(std::vector<Connection>& waiting) {
  const std::size_t cap = waiting_cap();
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && !waiting.empty()) {
        // Out of descriptors: a waiting connection makes room, or the listening socket would
        // wake the loop again and again.
        auto out = evict_choice(waiting);
        ::close(out->fd);
        waiting.erase(out);
        continue;
      }
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;  // EAGAIN
    }
    // Only this user's own processes are served: another user's connection is closed before
    // a byte of it is read, whatever token it would carry.
    if (const auto owner = loopback_peer_owner(fd); !owner || *owner != ::geteuid()) {
      ::close(fd);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    while (!waiting.empty() && waiting.size() >= cap) {
      auto out = evict_choice(waiting);
      ::close(out->fd);
      waiting.erase(out);
    }
    Connection c;
    c.fd = fd;
    c.deadline = Clock::now() + limits_.head_deadline;
    waiting.push_back(std::move(c));
  }
}

void GuardedServer::wait_for_head(Connection& c) {
  c.head_started = !c.buffer.empty();
  c.deadline = Clock::now() + (c.head_started ? limits_.head_deadline : limits_.idle_timeout);
}

void GuardedServer::intake_loop() {
  std::vector<Connection> waiting;
  std::vector<pollfd> fds;
  while (!stopping_) {
    {
      std::lock_guard lock(mutex_);
      for (auto& c : returned_) {
        if (!c.draining) wait_for_head(c);
        waiting.push_back(std::move(c));
      }
      returned_.clear();
    }
    // A pipelined request may already be whole in what a worker handed back.
    for (std::size_t i = 0; i < waiting.size();) {
      Connection& c = waiting[i];
      if (!c.draining && c.head_started && !c.parser && advance(c) == HeadState::Ready) {
        dispatch(std::move(c));
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      ++i;
    }

    auto next = Clock::now() + std::chrono::seconds(1);
    fds.assign({{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}});
    for (const auto& c : waiting) {
      fds.push_back({c.fd, POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    const int n = ::poll(fds.data(), fds.size(), remaining_ms(next));
    if (n < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      const ssize_t ignored = ::read(wake_fd_, &v, sizeof v);
      (void)ignored;
    }

    const auto now = Clock::now();
    std::vector<Connection> still;
    still.reserve(waiting.size());
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Connection& c = waiting[i];
      const short ev = fds[i + 2].revents;
      bool keep = true;
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[4096];
        // Never more than a head's worth waits unparsed: the parser refuses a longer head.
        const std::size_t room =
            c.draining ? sizeof chunk
                       : std::min(sizeof chunk, limits_.request.head_bytes + 1 -
                                                    std::min(c.buffer.size(), limits_.request.head_bytes));
        const ssize_t got = ::recv(c.fd, chunk, room, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          keep = false;
        } else if (got > 0 && c.draining) {
          c.drained += static_cast<std::size_t>(got);
          keep = c.drained < kDrainBytes;
        } else if (got > 0) {
          c.buffer.append(chunk, static_cast<std::size_t>(got));
          if (advance(c) == HeadState::Ready) {
            dispatch(std::move(c));
            continue;
          }
        }
      }
      if (keep && c.fd >= 0 && now >= c.deadline) {
        if (c.draining || !c.head_started) {
          keep = false;  // an idle kept-alive connection, or an answer given time enough
        } else {
          answer_and_drain(c, 408, "The request's headers did not arrive in time");
        }
      }
      if (!keep) {
        ::close(c.fd);
        continue;
      }
      still.push_back(std::move(c));
    }
    waiting.swap(still);
    if (fds[1].revents & POLLIN) accept_new(waiting);
  }
  for (auto& c : waiting)
    ::close(c.fd);
  ::close(listen_fd_);
  listen_fd_ = -1;
}

GuardedServer::HeadState GuardedServer::advance(Connection& c) {
  while (true) {
    if (c.draining) return HeadState::Answered;
    if (!c.parser) {
      // Empty lines before a request line are allowed (some clients end a body with one).
      std::size_t start = 0;
      while (start < c.buffer.size() && (c.buffer[start] == '\r' || c.buffer[start] == '\n'))
        ++start;
      c.buffer.erase(0, start);
      if (c.buffer.empty()) return HeadState::Incomplete;
      if (!c.head_started) {
        c.head_started = true;
        c.deadline = Clock::now() + limits_.head_deadline;
      }
      c.parser = std::make_unique<RequestParser>(limits_.request, admission_header_);
    }
    RequestParser& p = *c.parser;
    c.buffer.erase(0, p.feed(c.buffer));
    switch (p.state()) {
      case RequestParser::State::NeedMore:
        return HeadState::Incomplete;
      case RequestParser::State::Refused:
        answer_and_drain(c, p.refusal_status(), p.refusal_reason());
        return HeadState::Answered;
      case RequestParser::State::HeadDone:
      case RequestParser::State::Done:
        break;
    }
    switch (admit_(p.request().method, p.credential())) {
      case Entry::Refused:
        answer_and_drain(c, 401, "");
        return HeadState::Answered;
      case Entry::Worker:
        return HeadState::Ready;
      case Entry::AtOnce: {
        bool kept = false;
        answer_at_once(c, kept);
        if (!kept) return HeadState::Answered;
        wait_for_head(c);
        break;  // a pipelined request may follow
      }
    }
  }
}

void GuardedServer::run_handler(Request& req, Response& res) {
  try {
    handler_(req, res);
  } catch (const std::exception& e) {
    res = Response{};
    res.status = 500;
    res.set_content(reply_body_(500, std::string("Internal error: ") + e.what()), "application/json");
  } catch (...) {
    res = Response{};
    res.status = 500;
    res.set_content(reply_body_(500, "Internal error"), "application/json");
  }
}

void GuardedServer::answer_at_once(Connection& c, bool& kept) {
  RequestParser& p = *c.parser;
  // A body is not read here: the connection ends with the answer, so no byte of the body is
  // ever taken for a request of its own.
  const bool body_follows = p.state() != RequestParser::State::Done;
  const bool keep_alive = !body_follows && p.keep_alive();
  Response res;
  run_handler(p.request(), res);
  res.stream = nullptr;
  std::size_t moved = 0;
  // Only what the send buffer takes now: the intake waits for no client.
  const bool sent = write_reply(c.fd, p.request(), res, keep_alive, 0, moved);
  c.parser.reset();
  if (sent && keep_alive) {
    kept = true;
    return;
  }
  ::shutdown(c.fd, SHUT_WR);
  c.draining = true;
  c.buffer.clear();
  c.buffer.shrink_to_fit();
  c.deadline = Clock::now() + kDrainTime;
}

std::string GuardedServer::server_answer(int status, const std::string& reason) const {
  const std::string body = reply_body_(status, reason);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  for (const auto& [k, v] : reply_headers_.fields())
    out += k + ": " + v + "\r\n";
  out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

void GuardedServer::answer_and_drain(Connection& c, int status, const std::string& reason) {
  const std::string out = server_answer(status, reason);
  // A fresh connection's send buffer takes a short answer whole; what it does not take is lost.
  const ssize_t ignored = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  ::shutdown(c.fd, SHUT_WR);
  // Reading on for a moment lets the client see the answer instead of a reset.
  c.parser.reset();
  c.draining = true;
  c.buffer.clear();
  c.buffer.shrink_to_fit();
  c.deadline = Clock::now() + kDrainTime;
}

void GuardedServer::dispatch(Connection c) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    ::close(c.fd);
    return;
  }
  jobs_.push_back(std::move(c));
  // A job waiting with no idle worker for it gets a new one, so that a long reply never
  // keeps a short one waiting while there is room.
  if (jobs_.size() > idle_workers_ && workers_.size() < limits_.workers) {
    workers_.emplace_back([this] { worker_loop(); });
  }
  lock.unlock();
  work_cv_.notify_one();
}

void GuardedServer::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_workers_;
    work_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_workers_;
    if (stopping_) return;
    Connection c = std::move(jobs_.front());
    jobs_.pop_front();
    busy_fds_.insert(c.fd);
    lock.unlock();
    const bool large = serve_one(std::move(c));
    lock.lock();
    if (large && jobs_.empty()) {
      // Going idle after a large request or reply: its lists and text are freed by now. Hand
      // the free pages back, or the service keeps the high-water mark of its biggest reply (a
      // long history, a full log) for good. Small ones leave nothing worth the walk.
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }
}

void GuardedServer::hand_back(Connection c) {
  std::unique_lock lock(mutex_);
  busy_fds_.erase(c.fd);
  if (stopping_) {
    ::close(c.fd);
    return;
  }
  returned_.push_back(std::move(c));
  lock.unlock();
  wake();
}

bool GuardedServer::serve_one(Connection c) {
  RequestParser& p = *c.parser;
  const int read_ms = static_cast<int>(limits_.read_timeout.count());
  const int write_ms = static_cast<int>(limits_.write_timeout.count());
  // The body, through the same parser: its limit holds however it is framed, and every wait
  // for its next bytes is bounded.
  std::string refused;
  int refused_status = 0;
  if (p.state() == RequestParser::State::HeadDone && c.buffer.empty()) {
    // A client that waits to be asked for its body is asked, now that its head is admitted.
    std::string expect = p.request().get_header_value("Expect");
    for (char& ch : expect)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (expect == "100-continue") send_all(c.fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, write_ms);
  }
  while (p.state() == RequestParser::State::HeadDone) {
    c.buffer.erase(0, p.feed(c.buffer));
    if (p.state() != RequestParser::State::HeadDone) break;
    if (stopping_) break;
    if (!wait_fd(c.fd, POLLIN, read_ms)) {
      refused_status = 408;
      refused = "The request body did not arrive in time";
      break;
    }
    char chunk[65536];
    const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      p.end_of_input();
      break;
    }
    c.buffer.append(chunk, static_cast<std::size_t>(got));
  }
  if (p.state() == RequestParser::State::Refused) {
    refused_status = p.refusal_status();
    refused = p.refusal_reason();
  }
  if (refused_status != 0 || p.state() != RequestParser::State::Done) {
    if (refused_status != 0 && !stopping_) {
      const std::string out = server_answer(refused_status, refused);
      send_all(c.fd, out.data(), out.size(), write_ms);
      ::shutdown(c.fd, SHUT_WR);
      c.parser.reset();
      c.buffer.clear();
      c.buffer.shrink_to_fit();
      c.draining = true;
      c.deadline = Clock::now() + kDrainTime;
      hand_back(std::move(c));
      return false;
    }
    std::lock_guard lock(mutex_);
    busy_fds_.erase(c.fd);
    ::close(c.fd);
    return false;
  }

  Request& req = p.request();
  Response res;
  run_handler(req, res);
  const bool keep_alive = p.keep_alive() && !stopping_;
  std::size_t moved = req.body.size();
  const bool sent = write_reply(c.fd, req, res, keep_alive, write_ms, moved);
  const bool large = moved >= kLargeExchange;
  if (!sent || !keep_alive || stopping_) {
    std::lock_guard lock(mutex_);
    busy_fds_.erase(c.fd);
    ::close(c.fd);
    return large;
  }
  c.parser.reset();
  hand_back(std::move(c));
  return large;
}

bool GuardedServer::write_reply(int fd, const Request& req, Response& res, bool keep_alive, int write_ms,
                                std::size_t& moved) {
  const bool streamed = static_cast<bool>(res.stream);
  const bool no_body = res.status == 204 || res.status == 304;
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + status_text(res.status) + "\r\n";
  for (const auto& [k, v] : reply_headers_.fields())
    head += k + ": " + v + "\r\n";
  for (const auto& [k, v] : res.headers.fields())
    head += k + ": " + v + "\r\n";
  if (!res.content_type.empty() && !no_body) head += "Content-Type: " + res.content_type + "\r\n";
  if (streamed) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!no_body) {
    head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  const bool with_body = req.method != "HEAD" && !no_body;
  if (!streamed) {
    if (with_body) head += res.body;
    moved += head.size();
    return send_all(fd, head.data(), head.size(), write_ms);
  }
  bool ok = send_all(fd, head.data(), head.size(), write_ms);
  ChunkSink sink(fd, write_ms, moved);
  while (ok && with_body && !stopping_ && sink.ok() && !sink.finished()) {
    if (peer_gone(fd)) break;
    if (!res.stream(sink)) break;
  }
  if (res.stream_ended) res.stream_ended();
  return ok && sink.ok() && (sink.finished() || !with_body);
}

}  // namespace kestro::service
