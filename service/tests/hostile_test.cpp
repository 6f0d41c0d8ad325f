// Hostile and faulty clients against the real kestro-api: requests that are too big, too
// slow, too deep or carry planted text are refused, and a good client is served meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "test_support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw connection to the service, for what no well-behaved client sends.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the service no longer takes bytes (it answered and closed).
  bool send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Everything the service sends until it closes or `limit` passes.
  std::string read_all(std::chrono::milliseconds limit = 5000ms) {
    std::string out;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

int status_of(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return -1;
  return std::stoi(reply.substr(9, 3));
}

std::string body_of(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "shop.db";
    make_fixture(db_);
  }
  TempDir dir_;
  fs::path db_;
};

TEST_F(HostileTest, BadRequestsAreRefusedWhileAGoodClientIsServed) {
  ServiceProcess svc(dir_.path());
  const std::string auth = "X-Kestro-Auth: " + svc.token() + "\r\n";
  const std::string secret = "hunter2-secret-password";

  // Clients that drip a byte at a time hold no worker: forty of them at once.
  std::vector<std::unique_ptr<RawClient>> drippers;
  for (int i = 0; i < 40; ++i)
    drippers.push_back(std::make_unique<RawClient>(svc.port()));
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    const std::string head = "GET /api/backup/runs HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t k = 0; dripping && k < head.size(); ++k) {
      for (auto& d : drippers)
        d->send(head.substr(k, 1));
      for (int w = 0; dripping && w < 5; ++w)
        std::this_thread::sleep_for(100ms);
    }
  });

  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string in_body;  // empty: no check of the message
  };
  std::string many_headers = "GET /api/backup/runs HTTP/1.1\r\n" + auth;
  for (int i = 0; i < 150; ++i)
    many_headers += "X-Filler-" + std::to_string(i) + ": x\r\n";
  const std::string deep(100000, '[');
  const std::string bad_json = "{\"config\": {\"databaseType\": \"SQLite\", \"password\": \"" + secret + "\"";
  const std::string trailer = "\r\n\r\n";
  const Case cases[] = {
      {"endless headers", many_headers + trailer, 431, "at most"},
      {"one huge header",
       "GET /api/backup/runs HTTP/1.1\r\n" + auth + "X-Big: " + std::string(40000, 'a') + trailer, 431,
       "longer than"},
      {"huge request line", "GET /api/" + std::string(20000, 'a') + " HTTP/1.1" + trailer, 414, ""},
      {"body over the limit, no token", "POST /api/backup HTTP/1.1\r\nContent-Length: 1073741824" + trailer,
       413, "larger than"},
      {"body over the limit, token",
       "POST /api/backup HTTP/1.1\r\n" + auth + "Content-Length: 104857600" + trailer, 413, "larger than"},
      {"body of unknown length",
       "POST /api/backup HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked" + trailer, 411, ""},
      {"no token, body never read", "POST /api/backup?runId=sneak HTTP/1.1\r\nContent-Length: 5" + trailer,
       401, "Unauthorized"},
      {"two tokens", "GET /api/backup/runs HTTP/1.1\r\n" + auth + "X-Kestro-Auth: x" + trailer, 401, ""},
      {"deep JSON",
       "POST /api/backup HTTP/1.1\r\n" + auth + "Content-Length: " + std::to_string(deep.size()) + trailer +
           deep,
       400, "nested deeper"},
      {"invalid JSON with a password",
       "POST /api/credentials HTTP/1.1\r\n" + auth + "Content-Length: " + std::to_string(bad_json.size()) +
           trailer + bad_json,
       400, "not valid JSON"},
  };
  for (const auto& c : cases) {
    RawClient raw(svc.port());
    ASSERT_TRUE(raw.connected());
    raw.send(c.request);
    const std::string reply = raw.read_all();
    EXPECT_EQ(status_of(reply), c.status) << c.what << ": " << reply.substr(0, 200);
    EXPECT_NE(body_of(reply).find(c.in_body), std::string::npos) << c.what << ": " << body_of(reply);
    EXPECT_EQ(reply.find(secret), std::string::npos) << c.what;
    EXPECT_NE(reply.find("Access-Control-Allow-Origin: app://localhost"), std::string::npos) << c.what;
  }

  // Meanwhile, with every dripping client still connected, a good client is answered.
  for (int i = 0; i < 10; ++i) {
    auto c = svc.client();
    c.set_read_timeout(3, 0);
    auto res = c.Get("/api/backup/runs", svc.auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_FALSE(fs::exists(svc.data_folder() / "logs" / "runs" / "sneak.log"));

  // A head that does not come whole in time is answered 408 and closed.
  std::vector<std::future<std::string>> replies;
  for (auto& d : drippers) {
    replies.push_back(std::async(std::launch::async, [&d] { return d->read_all(15000ms); }));
  }
  int timed_out = 0;
  for (auto& r : replies)
    timed_out += status_of(r.get()) == 408 ? 1 : 0;
  dripping = false;
  drip.join();
  EXPECT_EQ(timed_out, 40);
}

TEST_F(HostileTest, PlantedTextStaysInItsLineAndErrorsHideTheDataFolder) {
  ServiceProcess svc(dir_.path());
  // A name with line breaks and a terminal escape cannot start a log line of its own.
  json request = json::object();
  request["config"] = sqlite_config(db_);
  request["config"]["database"] = "shop\n2099-01-01T00:00:00.000Z [ERROR] planted\r\x1b[2J";
  request["selectedTables"] = json::array();
  request["destinationPath"] = (dir_ / "out").string();
  request["options"] = {{"schedule", {{"type", "daily"}, {"time", "03:00"}}}};
  auto saved = svc.post("/api/schedule", request);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  const std::string log = slurp(svc.data_folder() / "logs" / "app.log");
  EXPECT_EQ(log.find("\n2099"), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_NE(log.find("shop\\n2099"), std::string::npos) << log;

  // A file of the data folder opened as a database: the error names no path inside it.
  auto res = svc.post("/api/tables", sqlite_config(svc.data_folder() / "schedules.json"));
  ASSERT_TRUE(res);
  EXPECT_GE(res->status, 400);
  EXPECT_EQ(res->body.find(svc.data_folder().string()), std::string::npos) << res->body;
}

TEST_F(HostileTest, ManyStreamingRunsDoNotHoldUpOtherRequests) {
  const fs::path big = dir_ / "big.db";
  make_big_table(big, 300000);
  ServiceProcess svc(dir_.path());
  constexpr int kRuns = 34;
  std::vector<std::future<bool>> streams;
  for (int i = 0; i < kRuns; ++i) {
    streams.push_back(std::async(std::launch::async, [&, i] {
      json r = json::object();
      r["config"] = sqlite_config(big);
      r["destinationPath"] = (dir_ / ("out" + std::to_string(i))).string();
      r["selectedTables"] = json::array({"big"});
      r["options"] = {{"compression", "zip"}};
      auto res = svc.post("/api/backup", r);
      return res && res->status == 200 && !events_of(res->body).empty();
    }));
  }
  // Every run is listed and running at once while its stream is open: with the streams
  // holding all the workers, the later runs would not even have started, nor the poll be
  // answered, before an earlier run had ended.
  int running = 0;
  json listed;
  for (int i = 0; i < 500 && running < kRuns; ++i) {
    auto res = svc.get("/api/backup/runs");
    ASSERT_TRUE(res);
    listed = json::parse(res->body);
    running = 0;
    for (const auto& r : listed)
      running += r["status"] == "Running" ? 1 : 0;
  }
  EXPECT_EQ(running, kRuns);
  for (const auto& r : listed)
    svc.post_text("/api/backup/stop/" + r["id"].get<std::string>(), "");
  for (auto& s : streams)
    EXPECT_TRUE(s.get());
}

TEST_F(HostileTest, TheTokenIsWipedFromTheCommandLine) {
  ServiceProcess svc(dir_.path());
  std::string cmdline = slurp("/proc/" + std::to_string(svc.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(svc.token()), std::string::npos);
  // The command line itself stays as the shell gave it.
  const std::string kept =
      std::string("\0--port\0", 8) + std::to_string(svc.port()) + std::string("\0--token\0", 9);
  EXPECT_NE(cmdline.find(kept), std::string::npos);
}

// Another local user who has the token (read from the process list in the moment before it is
// wiped) is closed without an answer, and the service's own user is served meanwhile.
TEST_F(HostileTest, AnotherUsersProcessIsRefusedEvenWithTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ServiceProcess svc(dir_.path());
  const std::string request = "GET /api/credentials HTTP/1.1\r\nHost: x\r\nX-Kestro-Auth: " + svc.token() +
                              "\r\nConnection: close\r\n\r\n";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    RawClient other(svc.port());
    const bool sent = other.connected() && other.send(request);
    const std::string reply = other.read_all(3000ms);
    const char verdict = !sent ? 's' : reply.empty() ? 'n' : 'a';
    const ssize_t ignored = ::write(pipe_fds[1], &verdict, 1);
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char verdict = '?';
  const ssize_t got = ::read(pipe_fds[0], &verdict, 1);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 1) << "the other user's client ended without a verdict";
  // 'n': connected, then closed with not a byte of answer ('s': the send itself failed, as
  // it may once the service has closed the connection).
  EXPECT_TRUE(verdict == 'n' || verdict == 's') << "the other user was answered";

  RawClient own(svc.port());
  ASSERT_TRUE(own.send(request));
  EXPECT_EQ(status_of(own.read_all()), 200);
}

}  // namespace
}  // namespace kestro::testing
