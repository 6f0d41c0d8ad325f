// Hostile and faulty clients against the real kestro-api: requests that are too big, too
// slow, too deep or carry planted text are refused, and a good client is served meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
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

// How many answers a reply holds: each begins with a status line.
int answers_in(const std::string& reply) {
  int n = 0;
  for (std::size_t at = reply.find("HTTP/1.1 "); at != std::string::npos;
       at = reply.find("HTTP/1.1 ", at + 1))
    ++n;
  return n;
}

// The service's resident memory in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long open_descriptors(pid_t pid) {
  long n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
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

// Each request is read once, as the handlers see it: what a header hides or a body carries is
// never taken for a request of its own, and every request gets exactly one answer.
TEST_F(HostileTest, EveryRequestIsReadOnceAndAnsweredOnce) {
  ServiceProcess svc(dir_.path());
  const std::string auth = "X-Kestro-Auth: " + svc.token() + "\r\n";
  // Answered 404 if it were ever parsed as a request.
  const std::string smuggled = "GET /api/smuggled HTTP/1.1\r\n" + auth + "\r\n";
  const std::string last = "GET /api/backup/runs HTTP/1.1\r\n" + auth + "Connection: close\r\n\r\n";
  std::string chunks;
  for (int i = 0; i < 9; ++i)
    chunks += "100000\r\n" + std::string(1 << 20, '{') + "\r\n";
  chunks += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::vector<int> statuses;  // the answers, in order
  };
  const Case cases[] = {
      {"a head ending in a bare line feed",
       "OPTIONS /api/backup HTTP/1.1\r\nHost: x\r\n\n" + smuggled,
       {400}},
      {"a chunked body behind a line of blanks",
       "POST /api/credentials HTTP/1.1\r\n" + auth + "   \r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       {411}},
      {"a chunked body",
       "POST /api/credentials HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n" + chunks,
       {411}},
      {"a body on GET",
       "GET /api/backup/runs HTTP/1.1\r\n" + auth + "Content-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled + last,
       {200, 200}},
      {"a body on the preflight",
       "OPTIONS /api/backup HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
           smuggled + last,
       {204}},
      {"a request line of an unknown version",
       "GET /api/backup/runs HTTP/2.7\r\n" + auth + "\r\n" + last,
       {400}},
      {"a request line without a version", "GET /api/backup/runs\r\n" + auth + "\r\n" + last, {400}},
      {"a request line with a space in the target",
       "GET /api/backup runs HTTP/1.1\r\n" + auth + "\r\n" + last,
       {400}},
      {"two requests in one write", last.substr(0, last.find("Connection")) + "\r\n" + last, {200, 200}},
  };
  for (const auto& c : cases) {
    RawClient raw(svc.port());
    ASSERT_TRUE(raw.connected());
    raw.send(c.request);
    const std::string reply = raw.read_all(5000ms);
    EXPECT_EQ(answers_in(reply), static_cast<int>(c.statuses.size()))
        << c.what << ": " << reply.substr(0, 300);
    EXPECT_EQ(status_of(reply), c.statuses.front()) << c.what << ": " << reply.substr(0, 300);
    if (c.statuses.size() > 1) {
      const auto second = reply.find("HTTP/1.1 ", 1);
      ASSERT_NE(second, std::string::npos) << c.what;
      EXPECT_EQ(status_of(reply.substr(second)), c.statuses[1]) << c.what;
    }
    EXPECT_EQ(reply.find("smuggled"), std::string::npos) << c.what << ": " << reply;
  }
  // Nothing of the refused bodies was kept.
  auto saved = svc.get("/api/credentials");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->body.find("{{"), std::string::npos);
}

// A client that waits to be asked for its body (Expect: 100-continue) is asked once its head is
// admitted, and then answered.
TEST_F(HostileTest, AClientWaitingToSendItsBodyIsAskedForIt) {
  ServiceProcess svc(dir_.path());
  const std::string body = R"({"databaseType": "SQLite", "filePath": ")" + db_.string() + R"("})";
  RawClient raw(svc.port());
  ASSERT_TRUE(raw.send("POST /api/credentials HTTP/1.1\r\nX-Kestro-Auth: " + svc.token() +
                       "\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
  const std::string asked = raw.read_all(1000ms);
  EXPECT_EQ(asked, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(raw.send(body));
  const std::string reply = raw.read_all();
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_NE(body_of(reply).find("Credentials saved"), std::string::npos) << reply;
}

// Clients without the token that send a preflight head ending in a bare line feed and then
// drip, or push headers without end, hold neither a worker nor memory: the operator's poll is
// answered at once meanwhile, and the service stays small.
TEST_F(HostileTest, ClientsWithoutTheTokenHoldNoWorkerNorMemory) {
  ServiceProcess svc(dir_.path());
  const long before = resident_kib(svc.pid());
  std::atomic<bool> going{true};
  std::vector<std::unique_ptr<RawClient>> drippers;
  for (int i = 0; i < 130; ++i) {
    drippers.push_back(std::make_unique<RawClient>(svc.port()));
    drippers.back()->send("OPTIONS /api/backup HTTP/1.1\r\nHost: x\r\n\n");
  }
  std::thread drip([&] {
    for (int k = 0; going && k < 100; ++k) {
      for (auto& d : drippers)
        d->send("X");
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<std::thread> pushers;
  for (int i = 0; i < 140; ++i) {
    pushers.emplace_back([&] {
      const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
      while (going) {
        RawClient p(svc.port());
        if (!p.send("GET /api/backup/runs HTTP/1.1\r\n")) continue;
        while (going && p.send(line)) {
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 20; ++i) {
    auto c = svc.client();
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(2, 0);
    auto res = c.Get("/api/backup/runs", svc.auth());
    ASSERT_TRUE(res) << "poll " << i << " not answered within 2 s";
    EXPECT_EQ(res->status, 200);
  }
  const long during = resident_kib(svc.pid());
  going = false;
  drip.join();
  for (auto& t : pushers)
    t.join();
#if !defined(__SANITIZE_ADDRESS__)
  // (Under AddressSanitizer freed memory is held back on purpose, so only a plain build tells.)
  EXPECT_LT(during - before, 64 * 1024) << "from " << before << " KiB to " << during << " KiB";
#else
  (void)before;
  (void)during;
#endif
  // Every bare-line-feed head was refused, not left waiting.
  for (auto& d : drippers)
    EXPECT_EQ(status_of(d->read_all(2000ms)), 400);
}

// Many clients without the token that send whole preflights and keep their connections open
// do not use up the service's descriptors, nor keep a new client from being served.
TEST_F(HostileTest, KeptAliveClientsWithoutTheTokenDoNotStarveNewOnes) {
  ServiceProcess svc(dir_.path());
  const rlimit low{256, 256};
  ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<RawClient>> idle;
  long most = 0;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<RawClient>(svc.port()));
    idle.back()->send("OPTIONS /api/backup HTTP/1.1\r\nHost: x\r\n\r\n");
    if (i % 100 == 99) most = std::max(most, open_descriptors(svc.pid()));
  }
  std::this_thread::sleep_for(500ms);
  most = std::max(most, open_descriptors(svc.pid()));
  EXPECT_LE(most, 256 / 2 + 64) << "descriptors open at most";
  for (int i = 0; i < 10; ++i) {
    RawClient good(svc.port());
    ASSERT_TRUE(good.send("GET /api/backup/runs HTTP/1.1\r\nX-Kestro-Auth: " + svc.token() +
                          "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(status_of(good.read_all(3000ms)), 200) << "client " << i;
  }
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
