// The service's start and end, its token and origin rules, and the bodies it refuses.
#include "service_fixture.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

// ---- start, token, origin -------------------------------------------------------

TEST(CommandLine, BadOrMissingArgumentsEndItAtOnce) {
  TempDir dir;
  // Every run gets HOME and XDG_DATA_HOME inside a fresh temporary directory.
  const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                  {"XDG_DATA_HOME", (dir / "data").string()}};
  // 26 letters and 6 digits make a 32-character token; each case below breaks one part of a valid
  // --port/--token pair.
  const std::string good = "abcdefghijklmnopqrstuvwxyz012345";
  // The cases are: no arguments, no token, no port, port 0, port 65536 (one above the 16-bit
  // limit), a port with letters, a short token, a token with spaces, --token with no value, and an
  // unknown extra flag.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--port", "18000"},
      {"--token", good},
      {"--port", "0", "--token", good},
      {"--port", "65536", "--token", good},
      {"--port", "12ab", "--token", good},
      {"--port", "18000", "--token", "short"},
      {"--port", "18000", "--token", "has spaces in it and more"},
      {"--port", "18000", "--token"},
      {"--port", "18000", "--token", good, "--verbose"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {KESTRO_API_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_program(argv, env, 5000);
    // Each case must end with a positive exit code and an error line that starts with the
    // program's name.
    EXPECT_GT(r.code, 0) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("kestro-api: "), std::string::npos) << r.err;
  }
}

TEST(CommandLine, APortInUseIsAClearError) {
  TempDir dir;
  ServiceProcess first(dir.path());
  // A second process on the port the first already holds must exit with 1 and name the address it
  // could not listen on.
  const auto r = run_program(
      {KESTRO_API_EXE, "--port", std::to_string(first.port()), "--token", "abcdefghijklmnopqrstuvwxyz012345"},
      {{"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir / "data").string()}}, 5000);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos);
}

TEST(CommandLine, EndsWhenTheShellsPipeOnStandardInputCloses) {
  // The shell holds the write end for its whole life; its end, however it comes, ends the service.
  TempDir dir;
  // The port is chosen before the fork because the parent has to know where to connect.
  const int port = free_port();
  // The pipe plays the shell: the child reads its end as standard input, and the parent keeps the
  // write end.
  int in_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  const std::string home = dir.path().string(), data = (dir / "data").string();
  const pid_t pid = ::fork();
  // In the child, the read end becomes fd 0 and the child's copy of the write end is closed; if
  // that copy stayed open, the pipe would never reach end-of-file; _exit(127) runs only if execl
  // fails.
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::close(in_pipe[1]);
    // Standard output and standard error go to /dev/null, so the service's output cannot mix with
    // the test's own.
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::execl(KESTRO_API_EXE, KESTRO_API_EXE, "--port", std::to_string(port).c_str(), "--token",
            "abcdefghijklmnopqrstuvwxyz012345", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  // If a failed ASSERT leaves the test early, Reap kills and waits for the child; done is set once
  // waitpid has already reaped it, so the pid is never signalled after that.
  struct Reap {
    pid_t pid;
    bool done = false;
    ~Reap() {
      if (done) return;
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  } reap{pid};
  httplib::Client client("127.0.0.1", port);
  bool up = false;
  // Polls up to 300 times at 20 ms, about 6 seconds; any OPTIONS reply counts, and the preflight
  // test shows OPTIONS is answered without the token.
  for (int i = 0; i < 300 && !up; ++i) {
    up = static_cast<bool>(client.Options("/api/schedules"));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << "the service did not start listening";
  int status = 0;
  // WNOHANG returns 0 while the child still runs.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "it must keep running while the pipe is open";
  ::close(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t r = 0;
  // Polls every 20 ms for up to 10 seconds; r becomes pid once the child has exited and been
  // reaped.
  while (r == 0 && std::chrono::steady_clock::now() < deadline) {
    r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(r, pid) << "the service outlived the shell's pipe";
  reap.done = true;
  // The service must exit on its own rather than be ended by a signal.
  EXPECT_TRUE(WIFEXITED(status));
}

namespace {

// Sends one raw request and gives the reply's status line and body; the connection is closed
// by us after the reply, so a server that waits for more never answers within `limit`.
std::pair<std::string, std::string> raw_exchange(int port, const std::string& request,
                                                 std::chrono::milliseconds limit) {
  // A plain socket sends the request exactly as written, with no client adding Content-Length.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {"connect failed", ""};
  }
  // The limit is split into seconds and microseconds, so 2000 ms is 2 s and 0 µs, and 1500 ms is 1
  // s and 500000 µs; a read that waits longer returns -1.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // n <= 0 covers the server closing, an error and the receive timeout, and each of them ends
    // the read.
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    const auto head_end = reply.find("\r\n\r\n");
    // Keeps reading until the blank line that ends the headers; a reply without Content-Length is
    // read until the socket closes or times out.
    if (head_end == std::string::npos) continue;
    const auto cl = reply.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end) {
      // 16 is the length of "Content-Length: ", and stoul stops at the \r after the digits; with
      // the headers ending at offset 100 and a length of 20, reading stops once 124 bytes are in.
      const size_t length = std::stoul(reply.substr(cl + 16));
      if (reply.size() >= head_end + 4 + length) break;
    }
  }
  ::close(fd);
  const auto line_end = reply.find("\r\n");
  const auto head_end = reply.find("\r\n\r\n");
  // The status line is everything before the first CRLF; if the headers never ended, the body is
  // empty.
  return {reply.substr(0, line_end), head_end == std::string::npos ? "" : reply.substr(head_end + 4)};
}

}  // namespace

TEST_F(ServiceTest, BodilessPostAndDeleteAreAnsweredAtOnce) {
  // A request without Content-Length has an empty body; the page's bridge sends stop and
  // remove that way.
  ServiceProcess svc(dir_.path());
  struct Case {
    std::string method, path, status, message;
  };
  // Both ids are unknown, so 404 is expected; the point is that the reply comes within 2 s instead
  // of the server waiting for a body that never comes.
  const Case cases[] = {
      {"POST", "/api/backup/stop/abc", "HTTP/1.1 404", "No run with the id abc"},
      {"DELETE", "/api/schedules/nothing", "HTTP/1.1 404", "No schedule named nothing"},
  };
  for (const auto& c : cases) {
    const auto [status, body] =
        raw_exchange(svc.port(),
                     c.method + " " + c.path +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestro-Auth: " + svc.token() + "\r\n\r\n",
                     std::chrono::milliseconds(2000));
    // The first 12 characters cover exactly the protocol and the status code.
    EXPECT_EQ(status.substr(0, 12), c.status) << c.method << " " << c.path << ": " << status;
    EXPECT_NE(body.find(c.message), std::string::npos) << body;
  }
}

TEST_F(ServiceTest, TokenIsRequiredOnEveryRequest) {
  ServiceProcess svc(dir_.path());
  // A wrong token of the correct length means a length check alone cannot let it through.
  const std::string wrong_same_length(svc.token().size(), 'A');
  struct Case {
    std::optional<std::string> token;
    int status;
  };
  // The cases are: no header, an empty token, a short one, a wrong one of the same length, the
  // right one plus a character, and the right one.
  const Case cases[] = {{std::nullopt, 401},      {"", 401},         {"nope", 401}, {wrong_same_length, 401},
                        {svc.token() + "x", 401}, {svc.token(), 200}};
  for (const auto& c : cases) {
    httplib::Headers h;
    if (c.token) h.emplace("X-Kestro-Auth", *c.token);
    auto c1 = svc.client();
    auto res = c1.Get("/api/backup/runs", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.token.value_or("<none>");
    // Refused replies carry the page's origin too, just as accepted ones do.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
    if (c.status == 401) {
      EXPECT_TRUE(json::parse(res->body).contains("message"));
    }
  }
  // Nothing runs without the token.
  auto c2 = svc.client();
  // Sent without the auth header: the reply must be 401, and afterwards no run named sneaky exists
  // and no output directory either.
  auto res =
      c2.Post("/api/backup?runId=sneaky", backup_request(db_, dir_ / "out").dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(find_run(svc, "sneaky").is_null());
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(ServiceTest, PreflightAllowsThePageOrigin) {
  ServiceProcess svc(dir_.path());
  auto c = svc.client();
  // This preflight carries no token and still must get a 2xx reply.
  auto res = c.Options("/api/backup", {{"Origin", "app://localhost"},
                                       {"Access-Control-Request-Method", "POST"},
                                       {"Access-Control-Request-Headers", "content-type,x-kestro-auth"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status / 100, 2);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  const std::string methods = res->get_header_value("Access-Control-Allow-Methods");
  for (const char* m : {"GET", "POST", "DELETE"})
    EXPECT_NE(methods.find(m), std::string::npos);
  const std::string headers = res->get_header_value("Access-Control-Allow-Headers");
  // The request names the headers in lowercase, but the reply must list them with this
  // capitalization.
  EXPECT_NE(headers.find("Content-Type"), std::string::npos);
  EXPECT_NE(headers.find("X-Kestro-Auth"), std::string::npos);
}

TEST_F(ServiceTest, BadBodiesAre400AndStoreOrRunNothing) {
  ServiceProcess svc(dir_.path());
  const json good = backup_request(db_, dir_ / "out");
  json no_config = good;
  no_config.erase("config");
  json bad_kind = good;
  bad_kind["config"]["databaseType"] = "Sybase";
  json bad_tables = good;
  bad_tables["selectedTables"] = "customers";
  json bad_compression = good;
  bad_compression["options"]["compression"] = "rar";
  json bad_date = good;
  // The format is valid, but February 2024 has only 29 days, so the date itself must be refused.
  bad_date["options"]["fromDate"] = "2024-02-30";
  json bad_days = good;
  bad_days["options"]["retention"] = {{"enabled", true}, {"days", -5}};
  json port_number = good;
  // A port given as a JSON number must be refused with a message that names port.
  port_number["config"]["port"] = 5432;
  json no_schedule = good;  // a schedule needs a frequency
  json no_time = good;
  no_time["options"]["schedule"] = {{"type", "daily"}};
  json bad_time = good;
  bad_time["options"]["schedule"] = {{"type", "daily"}, {"time", "7pm"}};

  struct Case {
    const char* path;
    std::string body;
    const char* names;  // a piece of the message
  };
  // Each backup case uses its own runId, so a run started by mistake would show up in the runs
  // list checked below; post_text sends the body as raw text, which allows broken JSON and an
  // empty body.
  const Case cases[] = {
      {"/api/backup?runId=b1", "{not json", "not valid JSON"},
      {"/api/backup?runId=b2", "", "no body"},
      {"/api/backup?runId=b3", "[1,2]", "JSON object"},
      {"/api/backup?runId=b4", no_config.dump(), "config"},
      {"/api/backup?runId=b5", bad_kind.dump(), "databaseType"},
      {"/api/backup?runId=b6", bad_tables.dump(), "selectedTables"},
      {"/api/backup?runId=b7", bad_compression.dump(), "compression"},
      {"/api/backup?runId=b8", bad_date.dump(), "fromDate"},
      {"/api/backup?runId=b9", bad_days.dump(), "days"},
      {"/api/backup?runId=b10", port_number.dump(), "port"},
      {"/api/backup?runId=bad/id", good.dump(), "runId"},
      {"/api/backup", "{}", "config"},
      {"/api/schedule", no_schedule.dump(), "schedule.type"},
      {"/api/schedule", no_time.dump(), "time"},
      {"/api/schedule", bad_time.dump(), "time"},
      {"/api/credentials", R"({"host":"x"})", "databaseType"},
      {"/api/credentials", R"({"databaseType":"MySQL","windowsAuth":"yes"})", "windowsAuth"},
      {"/api/test-connection", "nope", "not valid JSON"},
      {"/api/tables", R"({"databaseType":7})", "databaseType"},
      {"/api/table-data", R"({"config":{"databaseType":"SQLite"}})", "tableName"},
      {"/api/table-data",
       json({{"config", sqlite_config(db_)}, {"tableName", "orders"}, {"pageSize", 0}}).dump(), "pageSize"},
      {"/api/logs/save", R"({"path":"relative.log"})", "absolute"},
      {"/api/logs/save", R"({"path":42})", "path"},
      {"/api/logs/save", json({{"path", (dir_ / "no" / "such" / "x.log").string()}}).dump(),
       "does not exist"},
      {"/api/test-cloud-connection", R"({"cloudProvider":"dropbox"})", "cloudProvider"},
  };
  for (const auto& c : cases) {
    auto res = svc.post_text(c.path, c.body);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 400) << c.path << " " << c.body;
    const json reply = json::parse(res->body);
    EXPECT_NE(reply.value("message", "").find(c.names), std::string::npos)
        << c.path << ": " << reply.value("message", "");
  }
  // After all the refusals, no run, schedule or stored credential exists, and no output directory
  // was made.
  EXPECT_EQ(json::parse(svc.get("/api/backup/runs")->body), json::array());
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body), json::array());
  EXPECT_EQ(json::parse(svc.get("/api/credentials")->body), json::array());
  EXPECT_FALSE(fs::exists(dir_ / "out"));

  // Unknown routes also answer with JSON that holds a message.
  auto unknown = svc.get("/api/nothing-here");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_TRUE(json::parse(unknown->body).contains("message"));
}

}  // namespace
