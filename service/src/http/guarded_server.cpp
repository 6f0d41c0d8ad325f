#include "http/guarded_server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "http/peer_owner.hpp"

namespace kestro::service {
namespace {

using Clock = std::chrono::steady_clock;

// How long an answered, refused connection is given to read the answer before it is closed.
constexpr auto kDrainTime = std::chrono::milliseconds(2000);
constexpr std::size_t kDrainBytes = 1u << 20;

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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// A request and reply that move this much leave enough freed heap behind to hand back.
constexpr std::size_t kLargeExchange = 64 * 1024;

// A connection as the HTTP library reads and writes it: first what the intake already
// read, then the socket, each wait bounded.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string buffer, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout)
      : fd_(fd),
        buffer_(std::move(buffer)),
        read_ms_(static_cast<int>(read_timeout.count())),
        write_ms_(static_cast<int>(write_timeout.count())) {}

  bool is_readable() const override { return pos_ < buffer_.size() || wait_fd(fd_, POLLIN, read_ms_); }

  bool is_writable() const override {
    if (!wait_fd(fd_, POLLOUT, write_ms_)) return false;
    // A peer that closed its side reads as end of file; pending bytes mean it is still there.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      char c;
      return ::recv(fd_, &c, 1, MSG_PEEK) > 0;
    }
    return true;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buffer_.size()) {
      const std::size_t n = std::min(size, buffer_.size() - pos_);
      std::memcpy(ptr, buffer_.data() + pos_, n);
      pos_ += n;
      moved_ += n;
      return static_cast<ssize_t>(n);
    }
    while (true) {
      if (!wait_fd(fd_, POLLIN, read_ms_)) return -1;
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) moved_ += static_cast<std::size_t>(n);
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && wait_fd(fd_, POLLOUT, write_ms_)) continue;
      return -1;
    }
    moved_ += size;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  int socket() const override { return fd_; }

  // What the client sent beyond the request just served (a pipelined next request).
  std::string leftover() const { return buffer_.substr(std::min(pos_, buffer_.size())); }
  // Bytes read and written so far, the request's head and body and the whole reply.
  std::size_t moved() const { return moved_; }

 private:
  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int rc = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                          : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET_ADDRSTRLEN] = "";
    if (rc == 0) ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = rc == 0 ? ntohs(a.sin_port) : 0;
  }

  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t moved_ = 0;
  int read_ms_;
  int write_ms_;
};

}  // namespace

GuardedServer::GuardedServer(ServerLimits limits, std::string admission_header, Admission admit,
                             ReplyBody body, httplib::Headers reply_headers)
    : limits_(limits),
      admission_header_(lower(admission_header)),
      admit_(std::move(admit)),
      reply_body_(std::move(body)),
      reply_headers_(std::move(reply_headers)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  set_payload_max_length(limits_.body_bytes);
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
  // The library ends a streaming reply once this is no longer a socket.
  svr_sock_ = fd;
  return true;
}

void GuardedServer::wake() {
  const uint64_t one = 1;
  const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

void GuardedServer::stop() {
  stopping_ = true;
  svr_sock_ = INVALID_SOCKET;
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

void GuardedServer::accept_new(std::vector<Connection>& waiting) {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && !waiting.empty()) {
        // Out of descriptors: the connection that has waited longest makes room, or the
        // listening socket would wake the loop again and again.
        auto oldest = std::min_element(waiting.begin(), waiting.end(),
                                       [](auto& a, auto& b) { return a.deadline < b.deadline; });
        ::close(oldest->fd);
        waiting.erase(oldest);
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
    if (waiting.size() >= limits_.waiting_connections) {
      // Full: the connection that has waited longest without a whole head goes.
      auto oldest = std::min_element(waiting.begin(), waiting.end(), [](auto& a, auto& b) {
        return a.draining != b.draining ? a.draining : a.deadline < b.deadline;
      });
      ::close(oldest->fd);
      waiting.erase(oldest);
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
        wait_for_head(c);
        waiting.push_back(std::move(c));
      }
      returned_.clear();
    }
    // A pipelined request may already be whole in what a worker handed back.
    for (std::size_t i = 0; i < waiting.size();) {
      Connection& c = waiting[i];
      if (!c.draining && c.head_started) {
        const HeadState s = examine(c);
        if (s == HeadState::Ready) {
          dispatch(std::move(c));
          waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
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
        const std::size_t room =
            c.draining ? sizeof chunk : std::min(sizeof chunk, limits_.head_bytes + 1 - c.buffer.size());
        const ssize_t got = ::recv(c.fd, chunk, room, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          keep = false;
        } else if (got > 0 && c.draining) {
          c.drained += static_cast<std::size_t>(got);
          keep = c.drained < kDrainBytes;
        } else if (got > 0) {
          if (!c.head_started) {
            c.head_started = true;
            c.deadline = now + limits_.head_deadline;
          }
          c.buffer.append(chunk, static_cast<std::size_t>(got));
          switch (examine(c)) {
            case HeadState::Ready:
              dispatch(std::move(c));
              continue;
            case HeadState::Answered:
            case HeadState::Incomplete:
              break;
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

GuardedServer::HeadState GuardedServer::examine(Connection& c) {
  // Empty lines before a request line are allowed (some clients end a body with one).
  std::size_t start = 0;
  while (start < c.buffer.size() && (c.buffer[start] == '\r' || c.buffer[start] == '\n'))
    ++start;
  if (start > 0) c.buffer.erase(0, start);
  if (c.buffer.empty()) {
    c.head_started = false;
    return HeadState::Incomplete;
  }
  const std::string_view buf(c.buffer);
  const std::size_t line_end = buf.find('\n');
  if ((line_end == std::string_view::npos ? buf.size() : line_end) > limits_.request_line_bytes) {
    answer_and_drain(
        c, 414, "The request line is longer than " + std::to_string(limits_.request_line_bytes) + " bytes");
    return HeadState::Answered;
  }
  std::size_t head_end = std::string_view::npos;
  std::size_t lines = 0;
  for (std::size_t at = buf.find('\n'); at != std::string_view::npos; at = buf.find('\n', at + 1)) {
    const std::size_t next = at + 1;
    if (next < buf.size() && buf[next] == '\n') {
      head_end = next + 1;
      break;
    }
    if (next + 1 < buf.size() && buf[next] == '\r' && buf[next + 1] == '\n') {
      head_end = next + 2;
      break;
    }
    ++lines;
    if (lines > limits_.header_count) {
      answer_and_drain(c, 431,
                       "A request may carry at most " + std::to_string(limits_.header_count) + " headers");
      return HeadState::Answered;
    }
  }
  if (head_end == std::string_view::npos) {
    if (buf.size() > limits_.head_bytes) {
      answer_and_drain(
          c, 431, "The request's headers are longer than " + std::to_string(limits_.head_bytes) + " bytes");
      return HeadState::Answered;
    }
    return HeadState::Incomplete;
  }
  if (head_end > limits_.head_bytes) {
    answer_and_drain(
        c, 431, "The request's headers are longer than " + std::to_string(limits_.head_bytes) + " bytes");
    return HeadState::Answered;
  }

  const std::string_view request_line = trim(buf.substr(0, line_end));
  const std::string_view method = request_line.substr(0, request_line.find(' '));
  std::string credential;
  bool has_credential = false;
  std::optional<std::string> length;
  bool coded = false;  // a Transfer-Encoding
  std::size_t at = line_end + 1;
  while (at < head_end) {
    std::size_t eol = buf.find('\n', at);
    const std::string_view line = trim(buf.substr(at, eol - at));
    at = eol + 1;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      answer_and_drain(c, 400, "A header line of the request is malformed");
      return HeadState::Answered;
    }
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string value(trim(line.substr(colon + 1)));
    if (name == admission_header_) {
      // Two credentials are one too many: which one counts would be a guess.
      if (has_credential)
        credential = "\n";
      else
        credential = value;
      has_credential = true;
    } else if (name == "content-length") {
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos ||
          (length && *length != value)) {
        answer_and_drain(c, 400, "The request's Content-Length is malformed");
        return HeadState::Answered;
      }
      length = value;
    } else if (name == "transfer-encoding") {
      coded = true;
    }
  }
  if (coded) {
    // Bodies of unknown length would be read before their size is known: every client of
    // ours sends Content-Length.
    answer_and_drain(c, 411, "A request body needs a Content-Length");
    return HeadState::Answered;
  }
  if (length && std::stoull(*length) > limits_.body_bytes) {
    answer_and_drain(c, 413,
                     "The request body is larger than " + std::to_string(limits_.body_bytes) + " bytes");
    return HeadState::Answered;
  }
  if (!admit_(method, credential)) {
    answer_and_drain(c, 401, "");
    return HeadState::Answered;
  }
  return HeadState::Ready;
}

void GuardedServer::answer_and_drain(Connection& c, int status, const std::string& reason) {
  const std::string body = reply_body_(status, reason);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [k, v] : reply_headers_)
    out += k + ": " + v + "\r\n";
  out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
  // A fresh connection's send buffer takes a short answer whole; what it does not take is lost.
  const ssize_t ignored = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  ::shutdown(c.fd, SHUT_WR);
  // Reading on for a moment lets the client see the answer instead of a reset.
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

bool GuardedServer::serve_one(Connection c) {
  ConnectionStream stream(c.fd, std::move(c.buffer), limits_.read_timeout, limits_.write_timeout);
  bool closed = false;
  const bool served = process_request(stream, stopping_.load(), closed, [](httplib::Request&) {});
  const bool large = stream.moved() >= kLargeExchange;
  std::unique_lock lock(mutex_);
  busy_fds_.erase(c.fd);
  if (!served || closed || stopping_) {
    ::close(c.fd);
    return large;
  }
  c.buffer = stream.leftover();
  returned_.push_back(std::move(c));
  lock.unlock();
  wake();
  return large;
}

}  // namespace kestro::service
