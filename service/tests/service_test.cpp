// Tests of the real kestro-api executable over HTTP on a free loopback port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

// Without `tables`, every table and view is chosen, as the page's initial selection does.
json backup_request(const fs::path& db, const fs::path& dest, json options = json::object(),
                    json tables = json::array()) {
  // With no table list given and the database present, every table and view is read from
  // sqlite_schema itself. The ESCAPE makes the underscore literal, so only names starting with
  // "sqlite_" are left out; without it, the "_" would match any character. If the file is missing,
  // the list stays empty and is passed on as it is.
  if (tables.empty() && fs::exists(db)) {
    for (const auto& row : query(db, "SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') "
                                     "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")) {
      // Cells from query are optional values, so the name is dereferenced before it is added to
      // the JSON array.
      tables.push_back(*row[0]);
    }
  }
  // The table list gathered above is passed along with the other parts of the request.
  return sqlite_backup_request(db, dest, options, tables);
}

// Posts one backup and checks the two things every streamed reply must have: a 200 status and the
// page's CORS origin. The body is then split into progress events by events_of. When the
// connection fails, the failure is recorded and an empty vector is returned.
std::vector<json> stream_backup(const ServiceProcess& svc, const json& request) {
  auto res = svc.post("/api/backup", request);
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  return events_of(res->body);
}

// Looks up one run by id in a fresh copy of the history list. It gives null both when the request
// fails and when no entry has that id, so callers test is_null before reading fields.
json find_run(const ServiceProcess& svc, const std::string& id) {
  auto res = svc.get("/api/backup/runs");
  if (!res) return nullptr;
  for (const auto& r : json::parse(res->body)) {
    if (r["id"] == id) return r;
  }
  return nullptr;
}

// Polls the history every 20 ms until the run exists and has left "Running", or until the limit
// passes. On timeout it returns the last value it saw, which may still be null or "Running". The
// caller's status check then fails instead of the test hanging.
json wait_run(const ServiceProcess& svc, const std::string& id, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  json run;
  while (std::chrono::steady_clock::now() < deadline) {
    run = find_run(svc, id);
    if (!run.is_null() && run["status"] != "Running") return run;
    std::this_thread::sleep_for(20ms);
  }
  return run;
}

// As the page's encodeURIComponent writes it.
std::string uri_component(const std::string& s) {
  // Letters and digits pass through by isalnum, along with these nine marks; every other byte
  // becomes %XX in upper-case hex. For example, "sales db" becomes "sales%20db" and "/" becomes
  // "%2F", which is how the schedule test builds a delete path from a file path.
  static const std::string keep = "-_.!~*'()";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      // Four bytes hold "%XX" plus the terminating NUL that snprintf writes.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Reads the whole file in binary mode so bytes compare exactly. A file that cannot be opened
// yields an empty string, because the stream never delivers a character.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The one backup a run left in `dest`.
fs::path only_file(const fs::path& dest) {
  // A run should leave exactly one entry in its destination. An empty folder gives an empty path,
  // so later checks fail instead of indexing an empty vector. With more than one entry, the first
  // is returned after the count failure is recorded.
  const auto names = list_folder(dest);
  EXPECT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  return names.empty() ? fs::path() : dest / names.front();
}

// Uses a fixed absolute path, so the tool is found even in tests that start the service with a
// PATH that has no 7z in it. No extra environment is passed.
ProgramResult sevenzip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/7z"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, {}, 60000);
}

// Each test gets a fresh temporary folder and a freshly built shop.db inside it. dir_ is declared
// before db_, so the folder exists before SetUp builds the path in it.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "shop.db";
    make_fixture(db_);
  }
  TempDir dir_;
  fs::path db_;
};

// ---- start, token, origin -------------------------------------------------------

TEST(CommandLine, BadOrMissingArgumentsEndItAtOnce) {
  // HOME and XDG_DATA_HOME point into the temporary folder, so nothing a failed start writes can
  // reach the real user's data.
  TempDir dir;
  const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                   {"XDG_DATA_HOME", (dir / "data").string()}};
  // A 32-character token of letters and digits; the bad cases change one thing at a time around
  // it.
  const std::string good = "abcdefghijklmnopqrstuvwxyz012345";
  // The cases are: no arguments, no token, no port, port 0, port 65536 (just past the 16-bit
  // range), a non-numeric port, a short token, a token with spaces, --token with no value, and a
  // valid pair plus an unknown flag.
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
    // Each case must end with a positive exit code and an error line that carries the program's
    // prefix.
    EXPECT_GT(r.code, 0) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("kestro-api: "), std::string::npos) << r.err;
  }
}

// A second instance is pointed at the port the first one already holds. It must exit with code 1
// and name the exact address it could not bind.
TEST(CommandLine, APortInUseIsAClearError) {
  TempDir dir;
  ServiceProcess first(dir.path());
  const auto r = run_program({KESTRO_API_EXE, "--port", std::to_string(first.port()), "--token",
                              "abcdefghijklmnopqrstuvwxyz012345"},
                             {{"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir / "data").string()}},
                             5000);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos);
}

TEST(CommandLine, EndsWhenTheShellsPipeOnStandardInputCloses) {
  // The shell holds the write end for its whole life; its end, however it comes, ends the service.
  TempDir dir;
  const int port = free_port();
  // in_pipe[0] becomes the child's standard input. The parent keeps in_pipe[1] as the shell's
  // write end.
  int in_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  const std::string home = dir.path().string(), data = (dir / "data").string();
  const pid_t pid = ::fork();
  // In the child, the write end is closed as well. If the child held its own copy, the pipe could
  // never reach end-of-file and the service would never see the shell go.
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::close(in_pipe[1]);
    // The child's stdout and stderr go to /dev/null so its output does not mix with the test's.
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
  // Kills and reaps the child if an assertion returns early. done is set only after waitpid has
  // reaped it, so the destructor never signals a process id that may have been reused.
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
  // Any reply to OPTIONS counts as up. The loop tries up to 300 times with 20 ms pauses, about 6
  // seconds in all.
  httplib::Client client("127.0.0.1", port);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = static_cast<bool>(client.Options("/api/schedules"));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << "the service did not start listening";
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still alive. Any other value here means the
  // service ended while its input was still open.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "it must keep running while the pipe is open";
  ::close(in_pipe[1]);
  // Closing the last write end gives the child end-of-file on standard input. The service then has
  // up to 10 seconds to exit, checked every 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t r = 0;
  while (r == 0 && std::chrono::steady_clock::now() < deadline) {
    r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // r equals pid only when this waitpid reaped the child. 0 means it is still running, and -1
  // means waitpid failed.
  ASSERT_EQ(r, pid) << "the service outlived the shell's pipe";
  reap.done = true;
  // WIFEXITED is true only for a normal exit, not for death by a signal.
  EXPECT_TRUE(WIFEXITED(status));
}

namespace {

// Sends one raw request and gives the reply's status line and body; the connection is closed
// by us after the reply, so a server that waits for more never answers within `limit`.
std::pair<std::string, std::string> raw_exchange(int port, const std::string& request,
                                                 std::chrono::milliseconds limit) {
  // A bare socket sends exactly the bytes written, so the request carries no Content-Length header
  // at all. The cases below depend on that.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // On a failed connect, a marker string takes the place of the status line, so the caller's
  // status comparison fails and shows the reason.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {"connect failed", ""};
  }
  // SO_RCVTIMEO needs seconds and microseconds. For example, 2000 ms gives {2, 0} and 1500 ms
  // would give {1, 500000}. A read that waits longer returns -1, which ends the loop below.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buffer[4096];
  // The loop reads until the header block has ended and, when the head has a Content-Length, until
  // that many body bytes have arrived. A reply without Content-Length is read until the server
  // closes the connection or the timeout fires.
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    const auto cl = reply.find("Content-Length: ");
    // cl < head_end makes sure the header was found in the head, not in body text that happens to
    // contain the same words.
    if (cl != std::string::npos && cl < head_end) {
      // 16 is the length of "Content-Length: ". stoul stops at the CR that follows the digits. For
      // example, with the blank line at index 100 and a length of 30, the reply is complete at 134
      // bytes.
      const size_t length = std::stoul(reply.substr(cl + 16));
      if (reply.size() >= head_end + 4 + length) break;
    }
  }
  ::close(fd);
  // The status line runs to the first CRLF. The body is everything after the blank line, or empty
  // if no blank line arrived.
  const auto line_end = reply.find("\r\n");
  const auto head_end = reply.find("\r\n\r\n");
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
  // Each path names something that does not exist, so a prompt answer has to be a 404 carrying the
  // named message, not a timeout.
  const Case cases[] = {
      {"POST", "/api/backup/stop/abc", "HTTP/1.1 404", "No run with the id abc"},
      {"DELETE", "/api/schedules/nothing", "HTTP/1.1 404", "No schedule named nothing"},
  };
  for (const auto& c : cases) {
    const auto [status, body] = raw_exchange(
        svc.port(),
        c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestro-Auth: " + svc.token() + "\r\n\r\n",
        std::chrono::milliseconds(2000));
    // The first 12 characters of the status line are "HTTP/1.1 " followed by the three-digit code.
    EXPECT_EQ(status.substr(0, 12), c.status) << c.method << " " << c.path << ": " << status;
    EXPECT_NE(body.find(c.message), std::string::npos) << body;
  }
}

TEST_F(ServiceTest, TokenIsRequiredOnEveryRequest) {
  ServiceProcess svc(dir_.path());
  // A token of the right length with every character wrong. Together with the one-extra-character
  // case, it checks that neither a length check alone nor a prefix match is accepted.
  const std::string wrong_same_length(svc.token().size(), 'A');
  struct Case {
    std::optional<std::string> token;
    int status;
  };
  // The cases are: no header, an empty value, a short value, a wrong value of the same length, the
  // real token plus one character, and the real token, which is the only one answered 200.
  const Case cases[] = {{std::nullopt, 401}, {"", 401}, {"nope", 401}, {wrong_same_length, 401},
                        {svc.token() + "x", 401}, {svc.token(), 200}};
  for (const auto& c : cases) {
    httplib::Headers h;
    if (c.token) h.emplace("X-Kestro-Auth", *c.token);
    auto c1 = svc.client();
    auto res = c1.Get("/api/backup/runs", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.token.value_or("<none>");
    // The CORS origin is expected on 401 replies too, so the page can read the error body.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
    if (c.status == 401) {
      EXPECT_TRUE(json::parse(res->body).contains("message"));
    }
  }
  // Nothing runs without the token.
  auto c2 = svc.client();
  // This client sends no auth header. The rejected run must not appear in the history under its
  // run id, and its destination folder must never be made.
  auto res = c2.Post("/api/backup?runId=sneaky", backup_request(db_, dir_ / "out").dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(find_run(svc, "sneaky").is_null());
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(ServiceTest, PreflightAllowsThePageOrigin) {
  ServiceProcess svc(dir_.path());
  auto c = svc.client();
  // The headers are those a browser sends before a cross-origin POST that carries JSON and the
  // auth header.
  auto res = c.Options("/api/backup", {{"Origin", "app://localhost"},
                                       {"Access-Control-Request-Method", "POST"},
                                       {"Access-Control-Request-Headers", "content-type,x-kestro-auth"}});
  ASSERT_TRUE(res);
  // Integer division by 100 accepts any 2xx, such as 200 or 204.
  EXPECT_EQ(res->status / 100, 2);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  const std::string methods = res->get_header_value("Access-Control-Allow-Methods");
  for (const char* m : {"GET", "POST", "DELETE"}) EXPECT_NE(methods.find(m), std::string::npos);
  const std::string headers = res->get_header_value("Access-Control-Allow-Headers");
  EXPECT_NE(headers.find("Content-Type"), std::string::npos);
  EXPECT_NE(headers.find("X-Kestro-Auth"), std::string::npos);
}

TEST_F(ServiceTest, BadBodiesAre400AndStoreOrRunNothing) {
  ServiceProcess svc(dir_.path());
  // Every bad body below is a copy of this valid request with one field broken, so each rejection
  // can be traced to that one field.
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
  bad_date["options"]["fromDate"] = "2024-02-30";
  json bad_days = good;
  // A negative retention day count; the message must name "days".
  bad_days["options"]["retention"] = {{"enabled", true}, {"days", -5}};
  json port_number = good;
  port_number["config"]["port"] = 5432;
  // no_schedule is left unchanged on purpose: it is a valid backup request, but /api/schedule
  // refuses it because options has no schedule.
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
  // Each backup case uses its own run id, so a run that slipped through would show up as a
  // distinct history entry. "bad/id" tests that a slash in the id is refused.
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
      {"/api/table-data", json({{"config", sqlite_config(db_)}, {"tableName", "orders"}, {"pageSize", 0}}).dump(), "pageSize"},
      {"/api/logs/save", R"({"path":"relative.log"})", "absolute"},
      {"/api/logs/save", R"({"path":42})", "path"},
      {"/api/logs/save", json({{"path", (dir_ / "no" / "such" / "x.log").string()}}).dump(), "does not exist"},
      {"/api/test-cloud-connection", R"({"cloudProvider":"dropbox"})", "cloudProvider"},
  };
  for (const auto& c : cases) {
    // post_text sends the body as raw text, so malformed JSON and an empty body reach the server
    // unchanged.
    auto res = svc.post_text(c.path, c.body);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 400) << c.path << " " << c.body;
    const json reply = json::parse(res->body);
    EXPECT_NE(reply.value("message", "").find(c.names), std::string::npos)
        << c.path << ": " << reply.value("message", "");
  }
  // After all those refusals, the history, schedules and profiles must still be empty and the
  // destination must never have been created, so no rejected request had a side effect.
  EXPECT_EQ(json::parse(svc.get("/api/backup/runs")->body), json::array());
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body), json::array());
  EXPECT_EQ(json::parse(svc.get("/api/credentials")->body), json::array());
  EXPECT_FALSE(fs::exists(dir_ / "out"));

  // An unknown route is also answered with a JSON body that has a message.
  auto unknown = svc.get("/api/nothing-here");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_TRUE(json::parse(unknown->body).contains("message"));
}

// ---- SQLite -----------------------------------------------------------------------

TEST_F(ServiceTest, TestConnectionOpensTheFileReadOnlyAndFailsClearly) {
  ServiceProcess svc(dir_.path());
  {
    // A text file given a database name, long enough that the service has to look at its content
    // to reject it.
    std::ofstream(dir_ / "notes.db") << "this is not a database, just some text that is long enough";
  }
  fs::create_directory(dir_ / "folder.db");
  struct Case {
    fs::path file;
    int status;
    const char* message;
  };
  // The cases are: the real database, a missing file, a non-database file, a directory, a relative
  // path and an empty path. Only the first may succeed, and its reply must also list databases.
  const Case cases[] = {
      {db_, 200, "Connection successful"},
      {dir_ / "missing.db", 400, "does not exist"},
      {dir_ / "notes.db", 400, "not a readable SQLite database"},
      {dir_ / "folder.db", 400, "not a file"},
      {"relative/shop.db", 400, "absolute"},
      {"", 400, "No SQLite database file"},
  };
  for (const auto& c : cases) {
    auto res = svc.post("/api/test-connection", sqlite_config(c.file));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.file;
    const json reply = json::parse(res->body);
    EXPECT_NE(reply.value("message", "").find(c.message), std::string::npos) << reply.dump();
    if (c.status == 200) {
      EXPECT_TRUE(reply["databases"].is_array());
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing.db")) << "a read-only open must not create the file";
}

TEST_F(ServiceTest, TablesListTablesAndViews) {
  ServiceProcess svc(dir_.path());
  auto res = svc.post("/api/tables", sqlite_config(db_));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The list holds both tables and the view big_orders, and no sqlite_ internal objects, in
  // exactly this order.
  EXPECT_EQ(json::parse(res->body),
            json::parse(R"(["audit","big_orders","customers","it's a table","orders"])"));

  // An absent file is reported as missing, not created.
  auto missing = svc.post("/api/tables", sqlite_config(dir_ / "gone.db"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_NE(json::parse(missing->body).value("message", "").find("does not exist"), std::string::npos);
}

TEST_F(ServiceTest, TableDataKeepsJsonTypesAndPages) {
  ServiceProcess svc(dir_.path());
  // Builds one /api/table-data request. Pages start at 1. For example, page 2 with size 2 skips
  // (2-1)*2 = 2 rows, so its first row is the one with id 3.
  auto page = [&](const std::string& table, int number, int size) {
    json body = {{"config", sqlite_config(db_)}, {"tableName", table}, {"page", number}, {"pageSize", size}};
    return svc.post("/api/table-data", body);
  };
  auto res = page("customers", 1, 500);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const json data = json::parse(res->body);
  EXPECT_EQ(data["totalRows"], 4);
  ASSERT_EQ(data["data"].size(), 4u);
  const json& first = data["data"][0];
  // The first key must be "id", so the keys follow the table's column order rather than
  // alphabetical order.
  EXPECT_EQ(first.begin().key(), "id");
  EXPECT_TRUE(first["id"].is_number_integer());
  EXPECT_EQ(first["name"], "Ada, \"the first\"");
  // Integers must stay JSON integers and reals must stay JSON floats, not strings.
  EXPECT_TRUE(first["score"].is_number_float());
  EXPECT_DOUBLE_EQ(first["score"].get<double>(), 9.5);
  EXPECT_EQ(first["photo"], "AP8Q");  // base64 of 00 FF 10
  const json& second = data["data"][1];
  // A NULL cell must come back as JSON null, while an empty-string cell stays "", so the two are
  // never merged.
  EXPECT_TRUE(second["name"].is_null());
  EXPECT_EQ(second["email"], "");
  EXPECT_TRUE(second["photo"].is_null());

  auto paged = page("orders", 2, 2);
  ASSERT_TRUE(paged);
  const json p = json::parse(paged->body);
  EXPECT_EQ(p["totalRows"], 5);
  ASSERT_EQ(p["data"].size(), 2u);
  EXPECT_EQ(p["data"][0]["id"], 3);

  // A name holding an apostrophe and spaces must still be quoted correctly in the query.
  auto quoted = page("it's a table", 1, 500);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->status, 200);
  EXPECT_EQ(json::parse(quoted->body)["data"][0]["a column"], "x");

  // Pages can come from a view too; big_orders shows 3 of the 5 orders.
  auto view = page("big_orders", 1, 500);
  ASSERT_TRUE(view);
  EXPECT_EQ(json::parse(view->body)["totalRows"], 3);

  // Names that are not the database's own run nothing.
  for (const std::string evil : {"orders; DROP TABLE customers", "customers\" --", "sqlite_schema",
                                 "orders\" WHERE 0 UNION SELECT sql, 1, 1, 1 FROM sqlite_schema --"}) {
    auto r = page(evil, 1, 10);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << evil;
  }
  EXPECT_EQ(query(db_, "SELECT count(*) FROM customers")[0][0], "4");
}

TEST_F(ServiceTest, OtherKindsAndRemoteStoresSayTheyAreNotSupported) {
  ServiceProcess svc(dir_.path());
  // A SQL Server config must be answered 501 on both routes, with a message naming the kind.
  json mssql = {{"databaseType", "SQL Server"}, {"server", "db"}, {"database", "sales"}};
  for (const char* path : {"/api/test-connection", "/api/tables"}) {
    auto res = svc.post(path, mssql);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501);
    EXPECT_NE(json::parse(res->body).value("message", "").find("SQL Server is not supported"), std::string::npos);
  }
  auto cloud = svc.post("/api/test-cloud-connection", {{"cloudProvider", "mega"}});
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->status, 501);
  EXPECT_NE(json::parse(cloud->body).value("message", "").find("Mega"), std::string::npos);
  for (const char* path : {"/api/auth/url?provider=gdrive", "/api/auth/status?provider=gdrive"}) {
    auto res = svc.get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501);
    EXPECT_NE(json::parse(res->body).value("message", "").find("Google Drive"), std::string::npos);
  }
  // An unknown provider is a bad request (400), unlike a known but unsupported one (501).
  auto no_provider = svc.get("/api/auth/url?provider=dropbox");
  ASSERT_TRUE(no_provider);
  EXPECT_EQ(no_provider->status, 400);

  // A run of them fails with the reason as its last event.
  json run = backup_request(db_, dir_ / "out");
  // Only the config is swapped; the options and tables stay those of a valid SQLite request.
  run["config"] = {{"databaseType", "Oracle"}, {"database", "sales"}};
  auto events = stream_backup(svc, run);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back()["isError"].get<bool>());
  EXPECT_NE(events.back()["status"].get<std::string>().find("Oracle is not supported"), std::string::npos);

  // A cloud destination must also fail as a run. Nothing may be written locally, so the local
  // folder must not exist afterwards.
  json remote = backup_request(db_, dir_ / "out", {{"destinationType", "cloud"}, {"cloudProvider", "onedrive"}});
  events = stream_backup(svc, remote);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back()["isError"].get<bool>());
  EXPECT_NE(events.back()["status"].get<std::string>().find("OneDrive"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// ---- backups ------------------------------------------------------------------------

TEST_F(ServiceTest, StreamedRunReportsEveryTableAndEndsComplete) {
  ServiceProcess svc(dir_.path());
  const auto events = stream_backup(svc, backup_request(db_, dir_ / "out"));
  // At least three events are expected: some progress and the final one.
  ASSERT_GE(events.size(), 3u);
  int last = 0;
  for (const auto& e : events) {
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    // Every event must have exactly these four keys, in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"progress", "status", "isComplete", "isError"}));
    // Progress may repeat but never go back; last holds the previous event's value.
    EXPECT_GE(e["progress"].get<int>(), last);
    last = e["progress"];
  }
  for (const char* table : {"customers", "orders", "audit", "it's a table"}) {
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const json& e) {
      // Each table must be named, in double quotes, in at least one status line.
      return e["status"].get<std::string>().find(std::string("\"") + table + "\"") != std::string::npos;
    })) << table;
  }
  // Every event but the last must be neither complete nor an error. i + 1 < size is safe here
  // because the size was asserted to be at least 3.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_FALSE(events[i]["isComplete"].get<bool>() || events[i]["isError"].get<bool>());
  }
  EXPECT_TRUE(events.back()["isComplete"].get<bool>());
  EXPECT_FALSE(events.back()["isError"].get<bool>());
  EXPECT_EQ(events.back()["progress"], 100);

  // Listed in the history as well.
  const json runs = json::parse(svc.get("/api/backup/runs")->body);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "Completed");
  EXPECT_EQ(runs[0]["type"], "Manual");
  EXPECT_EQ(runs[0]["databaseName"], "shop.db");
  EXPECT_EQ(runs[0]["progress"], 100);
  EXPECT_FALSE(runs[0].value("endTime", "").empty());
}

TEST_F(ServiceTest, CsvExportReadsBackAsTheTable) {
  ServiceProcess svc(dir_.path());
  // With the timestamp off, the folder is named after the database file's stem, "shop", so the
  // path below is known in advance.
  const auto events = stream_backup(svc, backup_request(db_, dir_ / "out", {{"appendTimestamp", false}}));
  ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
  const fs::path folder = dir_ / "out" / "shop";
  ASSERT_TRUE(fs::is_directory(folder));
  // The table whose name holds an apostrophe is written under the changed file name shown, not
  // under its own name. This list must change if that naming rule does.
  EXPECT_EQ(list_folder(folder), (std::vector<std::string>{"audit.csv", "big_orders.csv", "customers.csv",
                                                            "it_s a table~7c09d2a1.csv", "manifest.json",
                                                            "orders.csv", "schema.sql"}));
  const auto rows = read_csv(folder / "customers.csv");
  // Five rows: the header plus the four customers.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (Row{"id", "name", "email", "score", "photo", "joined"}));
  EXPECT_EQ(rows[1], (Row{"1", "Ada, \"the first\"", "ada@example.com", "9.5", "base64:AP8Q", "2024-01-15 10:00:00"}));
  // In this row, NULL cells read back as nullopt, while the empty email reads back as "", so the
  // CSV keeps the two apart.
  EXPECT_EQ(rows[2], (Row{"2", std::nullopt, "", std::nullopt, std::nullopt, "2024-03-01"}));
  // A quoted newline, non-ASCII text, a negative real and an empty blob, which gives the prefix
  // with nothing after it. Date-like text is kept exactly as stored.
  EXPECT_EQ(rows[3], (Row{"3", "Línea\ndos", "l@example.com", "-0.25", "base64:", "2024-06-30T23:59:59"}));
  // A very large real keeps its exponent form and is not expanded.
  EXPECT_EQ(rows[4][3], "1e+300");
  // No INTEGER PRIMARY KEY: the row id goes first.
  const auto quoted = read_csv(folder / "it_s a table~7c09d2a1.csv");
  // This table has no INTEGER PRIMARY KEY, so the row id is exported as the first column.
  EXPECT_EQ(quoted, (std::vector<Row>{{"rowid", "a column", "n"}, {"1", "x", "1"}, {"2", "y", std::nullopt}}));

  // The schema rebuilds the database.
  const fs::path rebuilt = dir_ / "rebuilt.db";
  // The sqlite3 shell runs schema.sql into an empty file. All seven named objects must then exist,
  // including the view and the two extra objects.
  const auto r = run_program({"/usr/bin/sqlite3", rebuilt.string(), ".read '" + (folder / "schema.sql").string() + "'"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(query(rebuilt, "SELECT count(*) FROM sqlite_schema WHERE name IN "
                           "('customers','orders','audit','it''s a table','big_orders','customers_name','orders_audit')")[0][0],
            "7");
}

TEST_F(ServiceTest, BackupOptionsShapeTheFiles) {
  ServiceProcess svc(dir_.path());
  struct Case {
    const char* name;
    json options;
    json tables;
    const char* file;                    // name of the result in the destination
    std::vector<std::string> contents;  // names inside an archive, sorted
  };
  // Each case gives the one file expected in the destination and, for archives, the sorted names
  // inside it. The native gzip case has an empty list, so its content check is skipped.
  const std::vector<Case> cases = {
      {"data only, zip", {{"backupMode", "data"}, {"compression", "zip"}}, json::array(), "shop.zip",
       {"audit.csv", "big_orders.csv", "customers.csv", "it_s a table~7c09d2a1.csv", "manifest.json",
        "orders.csv"}},
      {"schema only, gzip", {{"backupMode", "schema"}, {"compression", "gzip"}}, json::array(), "shop.tar.gz",
       {"manifest.json", "schema.sql"}},
      {"chosen tables, 7zip", {{"compression", "7zip"}}, json::array({"orders", "big_orders"}), "shop.7z",
       {"big_orders.csv", "manifest.json", "orders.csv", "schema.sql"}},
      {"native, gzip", {{"exportFormat", "native"}, {"compression", "gzip"}}, json::array(), "shop.db.gz",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case (c's address minus the first element's) gives each case its own
    // destination: out-0, out-1 and so on.
    const fs::path dest = dir_ / (std::string("out-") + std::to_string(&c - cases.data()));
    json options = c.options;
    options["appendTimestamp"] = false;
    const auto events = stream_backup(svc, backup_request(db_, dest, options, c.tables));
    ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
    EXPECT_EQ(list_folder(dest), std::vector<std::string>{c.file});
    if (c.contents.empty()) continue;
    // With -slt, 7z prints one "Path = " line for each entry, and -ba drops the banner. The names
    // are taken from those lines.
    const auto listing = sevenzip({"l", "-ba", "-slt", (dest / c.file).string()});
    ASSERT_EQ(listing.code, 0) << listing.out << listing.err;
    std::vector<std::string> names;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Path = ", 0) == 0) names.push_back(line.substr(7));
    }
    // For a tar.gz, 7z shows only the inner tar, so tar -tzf lists the real entries instead.
    if (names.size() == 1 && names[0] == "shop.tar") {  // 7z sees the gzip layer first
      const auto tar = run_program({"/usr/bin/tar", "-tzf", (dest / c.file).string()});
      names.clear();
      std::istringstream t(tar.out);
      for (std::string line; std::getline(t, line);) names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.contents);
  }
}

TEST_F(ServiceTest, NonAsciiTableNamesSurviveEveryArchive) {
  const fs::path db = dir_ / "ünï.db";
  {
    // The database file name and the table name are both non-ASCII, and they are made with the
    // sqlite3 shell so the service under test plays no part in creating them.
    const auto r = run_program({"/usr/bin/sqlite3", db.string(), "CREATE TABLE \"Grüße 東京\"(x); INSERT INTO \"Grüße 東京\" VALUES (1);"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // A plain "C" locale must not lose the names.
  ServiceProcess svc(dir_.path(), {{"LANG", "C"}, {"LC_ALL", "C"}});
  for (const char* compression : {"zip", "7zip", "gzip"}) {
    SCOPED_TRACE(compression);
    const fs::path dest = dir_ / (std::string("out-") + compression);
    auto events = stream_backup(svc, backup_request(db, dest, {{"compression", compression}, {"backupMode", "data"}}));
    ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
    const fs::path file = only_file(dest);
    // The timestamp is on by default, so the file name is the stem followed by an underscore.
    EXPECT_TRUE(file.filename().string().starts_with("ünï_")) << file;
    // The listing tools run under a UTF-8 locale, so only the service's "C" locale is being
    // tested.
    const auto listing = std::string(compression) == "gzip"
                             ? run_program({"/usr/bin/tar", "-tzf", file.string()}, {{"LC_ALL", "C.UTF-8"}})
                             : run_program({"/usr/bin/7z", "l", "-ba", "-slt", file.string()}, {{"LC_ALL", "C.UTF-8"}});
    EXPECT_NE(listing.out.find("Grüße 東京.csv"), std::string::npos) << listing.out;
  }
}

TEST_F(ServiceTest, NativeBackupIsASqliteDatabase) {
  ServiceProcess svc(dir_.path());
  // The whole database.
  auto events = stream_backup(svc, backup_request(db_, dir_ / "whole", {{"exportFormat", "native"}}));
  ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
  // The whole-database copy comes out as shop_<stamp>.db.
  const fs::path whole = only_file(dir_ / "whole");
  EXPECT_TRUE(whole.filename().string().starts_with("shop_"));
  EXPECT_EQ(whole.extension(), ".db");
  EXPECT_EQ(query(whole, "PRAGMA integrity_check")[0][0], "ok");
  EXPECT_EQ(query(whole, "SELECT count(*) FROM customers")[0][0], "4");
  // The blob's bytes must come through unchanged.
  EXPECT_EQ(query(whole, "SELECT hex(photo) FROM customers WHERE id = 1")[0][0], "00FF10");
  EXPECT_EQ(query(whole, "SELECT count(*) FROM big_orders")[0][0], "3");

  // One table, the rows of a date range, compressed with 7-Zip.
  json options = {{"exportFormat", "native"}, {"compression", "7zip"}, {"enableDateFilter", true},
                  {"dateColumn", "placed"}, {"fromDate", "2024-02-01"}, {"toDate", "2024-03-31"}};
  events = stream_backup(svc, backup_request(db_, dir_ / "part", options, json::array({"orders"})));
  ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
  const fs::path archive = only_file(dir_ / "part");
  EXPECT_EQ(archive.extension(), ".7z");
  // -o is written together with its folder, as 7z requires.
  const auto x = sevenzip({"x", "-y", "-o" + (dir_ / "unpacked").string(), archive.string()});
  ASSERT_EQ(x.code, 0) << x.out;
  const auto files = list_folder(dir_ / "unpacked");
  ASSERT_EQ(files.size(), 1u);
  const fs::path copy = dir_ / "unpacked" / files[0];
  EXPECT_EQ(query(copy, "SELECT group_concat(id) FROM (SELECT id FROM orders ORDER BY id)")[0][0], "2,3,5");
  // Tables that were not chosen must be absent from the copy.
  EXPECT_TRUE(query(copy, "SELECT name FROM sqlite_schema WHERE name = 'customers'").empty());
  // Pruning the copy fired no trigger.
  EXPECT_TRUE(query(copy, "SELECT name FROM sqlite_schema WHERE name = 'audit'").empty());
  EXPECT_EQ(query(copy, "SELECT count(*) FROM sqlite_schema WHERE name = 'orders_audit'")[0][0], "1");
  // Schema only: every object, no rows. Data only: tables and rows, nothing else.
  struct Mode {
    const char* mode;
    const char* objects;  // names in the copy, sorted
    const char* customers;
  };
  // Schema only keeps every object with no rows. Data only keeps the four tables with their rows,
  // so the view and the other two objects are gone.
  const Mode modes[] = {
      {"schema", "audit,big_orders,customers,customers_name,it's a table,orders,orders_audit", "0"},
      {"data", "audit,customers,it's a table,orders", "4"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    const fs::path dest = dir_ / (std::string("mode-") + m.mode);
    events = stream_backup(svc, backup_request(db_, dest, {{"exportFormat", "native"}, {"backupMode", m.mode}}));
    ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
    const fs::path file = only_file(dest);
    EXPECT_EQ(query(file, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_schema "
                          "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)")[0][0], m.objects);
    EXPECT_EQ(query(file, "SELECT count(*) FROM customers")[0][0], m.customers);
    EXPECT_EQ(query(file, "SELECT count(*) FROM audit")[0][0], "0");
  }

  // The source is untouched.
  EXPECT_EQ(query(db_, "SELECT count(*) FROM orders")[0][0], "5");
  EXPECT_EQ(query(db_, "SELECT count(*) FROM audit")[0][0], "0");
}

TEST_F(ServiceTest, DateFilterKeepsRowsInRangeAndTablesWithoutTheColumnWhole) {
  ServiceProcess svc(dir_.path());
  json options = {{"appendTimestamp", false}, {"backupMode", "data"}, {"enableDateFilter", true},
                  {"dateColumn", "placed"}, {"fromDate", "2024-02-01"}, {"toDate", ""}};
  auto events = stream_backup(svc, backup_request(db_, dir_ / "out", options, json::array({"orders", "it's a table"})));
  ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
  const auto orders = read_csv(dir_ / "out" / "shop" / "orders.csv");
  std::vector<std::string> ids;
  for (std::size_t i = 1; i < orders.size(); ++i) ids.push_back(*orders[i][0]);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4", "5"}));  // 5 is stored as Unix seconds (2024-03-01)
  // This table has no placed column, so it is kept whole: the header plus 2 rows.
  EXPECT_EQ(read_csv(dir_ / "out" / "shop" / "it_s a table~7c09d2a1.csv").size(), 3u);

  // An unknown date column must fail the run, name the column, and leave nothing in the new
  // destination.
  options["dateColumn"] = "no_such_column";
  events = stream_backup(svc, backup_request(db_, dir_ / "out2", options));
  EXPECT_TRUE(events.back()["isError"].get<bool>());
  EXPECT_NE(events.back()["status"].get<std::string>().find("no_such_column"), std::string::npos);
  EXPECT_TRUE(list_folder(dir_ / "out2").empty());
}

TEST_F(ServiceTest, EncryptedZipOpensOnlyWithItsPassword) {
  ServiceProcess svc(dir_.path());
  struct Case {
    const char* name;
    json options;
    const char* method;  // as 7-Zip reports it
    const char* ext;
  };
  // The cases are: ZIP with its legacy cipher, ZIP with AES-256, no compression given (which still
  // yields an AES ZIP), and gzip, whose tar.gz is wrapped in an AES ZIP, hence the double
  // extension.
  const Case cases[] = {
      {"zip", {{"compression", "zip"}, {"encryption", {{"enabled", true}, {"password", "pa55 wörd"}}}},
       "ZipCrypto", ".zip"},
      {"aes", {{"compression", "zip"}, {"encryption", {{"enabled", true}, {"password", "pa55 wörd"}, {"aes256", true}}}},
       "AES-256", ".zip"},
      {"none", {{"encryption", {{"enabled", true}, {"password", "pa55 wörd"}, {"aes256", true}}}}, "AES-256", ".zip"},
      {"gzip", {{"compression", "gzip"}, {"encryption", {{"enabled", true}, {"password", "pa55 wörd"}, {"aes256", true}}}},
       "AES-256", ".tar.gz.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_ / (std::string("enc-") + c.name);
    auto events = stream_backup(svc, backup_request(db_, dest, c.options));
    ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
    const fs::path file = only_file(dest);
    EXPECT_TRUE(file.string().ends_with(c.ext)) << file;
    // ZIP does not encrypt entry names, so listing with a wrong password still shows the method
    // and the Encrypted flag. Extracting with it must fail, and extracting with the real password
    // must succeed.
    const auto info = sevenzip({"l", "-slt", "-pwrong", file.string()});
    EXPECT_NE(info.out.find(c.method), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Encrypted = +"), std::string::npos);
    const auto wrong = sevenzip({"x", "-y", "-pwrong", "-o" + (dest / "w").string(), file.string()});
    EXPECT_NE(wrong.code, 0);
    const auto right = sevenzip({"x", "-y", "-ppa55 wörd", "-o" + (dest / "r").string(), file.string()});
    ASSERT_EQ(right.code, 0) << right.out;
    // In the gzip case the ZIP holds the tar.gz, not the CSV files, so only a non-empty result is
    // checked.
    if (std::string(c.name) != "gzip") {
      const auto rows = read_csv(dest / "r" / "customers.csv");
      EXPECT_EQ(rows.size(), 5u);
    } else {
      EXPECT_FALSE(list_folder(dest / "r").empty());
    }
  }
  // 7-Zip: made by the 7z program, a 7z archive encrypted with its names; without the program
  // on PATH, the library's plain 7z inside an encrypted ZIP.
  fs::create_directories(dir_.path() / "no7z");
  // A second service with its own data folder and a PATH that cannot find the 7z program, to reach
  // the library path.
  ServiceProcess without_tool(dir_.path() / "no7z", {{"PATH", "/nonexistent"}});
  struct SevenZipCase {
    const char* name;
    ServiceProcess& service;
    const char* ext;
  };
  // Each case holds a reference to a service; both services outlive the loop. The destinations
  // differ because the extension is part of the folder name.
  for (const SevenZipCase& c : {SevenZipCase{"7z program", svc, ".7z"}, SevenZipCase{"library", without_tool, ".7z.zip"}}) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir_ / (std::string("enc-7z-") + c.ext);
    auto events = stream_backup(c.service, backup_request(db_, dest, {{"compression", "7zip"},
        {"encryption", {{"enabled", true}, {"password", "pa55 wörd"}}}}));
    ASSERT_TRUE(events.back()["isComplete"].get<bool>()) << events.back().dump();
    const fs::path file = only_file(dest);
    EXPECT_TRUE(file.string().ends_with(c.ext)) << file;
    const auto wrong = sevenzip({"l", "-slt", "-pwrong", file.string()});
    const auto right = sevenzip({"x", "-y", "-ppa55 wörd", "-o" + (dest / "r").string(), file.string()});
    ASSERT_EQ(right.code, 0) << right.out;
    // A .7z made by the program encrypts its headers, so even listing with a wrong password fails
    // and shows no entry names. The method reported with the right password is 7zAES.
    if (std::string(c.ext) == ".7z") {
      // Not even the names are readable without the password.
      EXPECT_NE(wrong.code, 0);
      EXPECT_EQ(wrong.out.find("customers.csv"), std::string::npos) << wrong.out;
      const auto info = sevenzip({"l", "-slt", "-ppa55 wörd", file.string()});
      EXPECT_NE(info.out.find("7zAES"), std::string::npos) << info.out;
      EXPECT_EQ(read_csv(dest / "r" / "customers.csv").size(), 5u);
    } else {
      // The library path gives a ZIP whose one entry is a plain .7z. The ZIP shows the Encrypted
      // flag, and extraction yields that single inner archive.
      EXPECT_NE(wrong.out.find("Encrypted = +"), std::string::npos) << wrong.out;
      const auto inside = list_folder(dest / "r");
      ASSERT_EQ(inside.size(), 1u);
      EXPECT_TRUE(inside[0].ends_with(".7z")) << inside[0];
    }
  }

  // Encryption without a password is refused, not written in the clear.
  auto events = stream_backup(svc, backup_request(db_, dir_ / "nopw", {{"encryption", {{"enabled", true}}}}));
  EXPECT_TRUE(events.back()["isError"].get<bool>());
  EXPECT_NE(events.back()["status"].get<std::string>().find("password"), std::string::npos);
  EXPECT_TRUE(list_folder(dir_ / "nopw").empty());
}

TEST_F(ServiceTest, FileNamesFollowTheTimestampAndOverwriteRules) {
  ServiceProcess svc(dir_.path());
  const fs::path dest = dir_ / "out";
  const json fixed = {{"exportFormat", "native"}, {"appendTimestamp", false}};
  // Two runs with the timestamp off give the same name, so the second is written as shop_2.db.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, fixed)).back()["isComplete"].get<bool>());
  }
  EXPECT_EQ(list_folder(dest), (std::vector<std::string>{"shop.db", "shop_2.db"}));

  // A file the service did not make is never replaced without overwrite...
  { std::ofstream(dest / "shop.zip") << "mine"; }
  json zip = {{"compression", "zip"}, {"appendTimestamp", false}};
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, zip)).back()["isComplete"].get<bool>());
  EXPECT_EQ(slurp(dest / "shop.zip"), "mine");
  // The foreign shop.zip is kept, and the new archive takes the next free name, shop_2.zip.
  EXPECT_TRUE(fs::exists(dest / "shop_2.zip"));

  // ...and is replaced, in one step, with it.
  json overwrite = fixed;
  overwrite["overwrite"] = true;
  // The size of a real backup is taken before shop.db is replaced with three bytes of text.
  const auto before = fs::file_size(dest / "shop.db");
  { std::ofstream(dest / "shop.db", std::ios::trunc) << "old"; }
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, overwrite)).back()["isComplete"].get<bool>());
  // After the overwrite run, shop.db is again a full backup of the same size holding 5 orders, and
  // no shop_3.db was made beside it.
  EXPECT_EQ(fs::file_size(dest / "shop.db"), before);
  EXPECT_EQ(query(dest / "shop.db", "SELECT count(*) FROM orders")[0][0], "5");
  EXPECT_FALSE(fs::exists(dest / "shop_3.db"));

  // With the time stamp on, the name carries the date and time.
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, {{"exportFormat", "native"}})).back()["isComplete"].get<bool>());
  const auto names = list_folder(dest);
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
    // The literal only fixes the length: stem, underscore, 8 date digits, underscore, 6 time
    // digits, extension. The name must also start with "shop_20".
    return n.size() == std::string("shop_20260101_000000.db").size() && n.starts_with("shop_20");
  })) << ::testing::PrintToString(names);
  // No temporary file is left anywhere.
  for (const auto& n : names) EXPECT_EQ(n.find("partial"), std::string::npos) << n;

  struct stat st {};
  // shop_2.db is checked, since it was written by the service and never replaced by the test.
  ASSERT_EQ(::stat((dest / "shop_2.db").c_str(), &st), 0);
  // Masking with 077 keeps only the group and other bits; all of them must be clear.
  EXPECT_EQ(st.st_mode & 077, 0u) << "backups are private to the user";
}

TEST_F(ServiceTest, AReaderThatGoesAwayDoesNotStopTheRun) {
  // 200000 extra rows make the run long enough that the reader is gone well before it ends.
  make_big_table(db_, 200000);
  ServiceProcess svc(dir_.path());
  auto c = svc.client();
  int chunks = 0;
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/backup";
  req.headers = svc.auth();
  req.body = backup_request(db_, dir_ / "out", {{"compression", "zip"}}).dump();
  req.set_header("Content-Type", "application/json");
  // The first call makes chunks 1 and returns true. The second makes it 2 and returns false, which
  // makes the client abandon the response.
  req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) { return ++chunks < 2; };
  auto res = c.send(req);  // cancelled by the receiver after the first events
  EXPECT_GE(chunks, 1);
  const json runs = json::parse(svc.get("/api/backup/runs")->body);
  ASSERT_EQ(runs.size(), 1u);
  // The run was not started with a run id, so its id is taken from the history, which holds only
  // this run.
  const json run = wait_run(svc, runs[0]["id"]);
  EXPECT_EQ(run["status"], "Completed") << run.dump();
  EXPECT_EQ(list_folder(dir_ / "out").size(), 1u);
}

TEST_F(ServiceTest, ProfilesAreKeptOnePerDatabaseKind) {
  ServiceProcess svc(dir_.path());
  const json first = {{"databaseType", "MySQL"}, {"host", "a"}, {"password", "one"}};
  const json second = {{"databaseType", "MySQL"}, {"host", "b"}, {"password", "two"}};
  const json lite = sqlite_config(db_);
  // The second MySQL profile replaces the first. The list must then hold the SQLite profile
  // followed by the newer MySQL one.
  for (const auto& p : {first, lite, second}) ASSERT_EQ(svc.post("/api/credentials", p)->status, 200);
  EXPECT_EQ(json::parse(svc.get("/api/credentials")->body), json::array({lite, second}));
}

TEST_F(ServiceTest, RunWithRunIdIsListedAtOnceAndHasALog) {
  ServiceProcess svc(dir_.path());
  const auto start = std::chrono::steady_clock::now();
  // With runId in the query, the reply comes at once and the run goes on in the background.
  auto res = svc.post("/api/backup?runId=abc1234", backup_request(db_, dir_ / "out", {{"compression", "zip"}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status / 100, 2);
  const json listed = find_run(svc, "abc1234");
  // The history entry must be visible within 500 ms of the post, long before the run can finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  ASSERT_FALSE(listed.is_null());
  EXPECT_EQ(listed["type"], "Manual");
  std::vector<std::string> keys;
  for (auto it = listed.begin(); it != listed.end(); ++it) keys.push_back(it.key());
  // The entry must hold at least these keys; more are allowed.
  for (const char* k : {"id", "databaseName", "databaseType", "startTime", "status", "progress", "type", "details"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  }
  const json done = wait_run(svc, "abc1234");
  EXPECT_EQ(done["status"], "Completed");
  EXPECT_EQ(done["progress"], 100);
  // On completion, details names the written file, so it contains the .zip extension.
  EXPECT_NE(done["details"].get<std::string>().find(".zip"), std::string::npos);

  auto log = svc.get("/api/logs/abc1234");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->status, 200);
  // Each run has its own log, which holds a per-table line with the row count.
  const std::string text = json::parse(log->body)["logs"];
  EXPECT_NE(text.find("Exported table \"customers\": 4 rows"), std::string::npos) << text;
  EXPECT_EQ(svc.get("/api/logs/nosuchrun")->status, 404);

  // An id in use is refused.
  auto again = svc.post("/api/backup?runId=abc1234", backup_request(db_, dir_ / "out"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
}

// The 7z program's processes whose parent is `parent`.
static std::vector<pid_t> seven_zip_children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = slurp(entry.path() / "stat");
    } catch (const std::exception&) {
      continue;  // the process ended while it was being read
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(7z") == std::string::npos) continue;
    // close + 2 skips the ")" and the space after it.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(ServiceTest, StopWhileThe7zProgramPacksEndsItAndLeavesNothing) {
  // 1.5 million rows keep the packing step busy long enough to be caught and stopped.
  make_big_table(db_, 1500000);
  ServiceProcess svc(dir_.path());
  const fs::path dest = dir_ / "out7z";
  const json request = backup_request(db_, dest, {{"compression", "7zip"},
      {"encryption", {{"enabled", true}, {"password", "pa55"}}}}, json::array({"big"}));
  ASSERT_EQ(svc.post("/api/backup?runId=pack", request)->status / 100, 2);
  bool packing = false;
  // Polls up to 4000 times at 5 ms, about 20 seconds, for a 7z child of the service.
  for (int i = 0; i < 4000 && !packing; ++i) {
    packing = !seven_zip_children(svc.pid()).empty();
    if (!packing) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(packing) << "the run never started the 7z program";
  // The password is on no command line.
  for (pid_t child : seven_zip_children(svc.pid())) {
    std::string cmdline;
    try {
      // cmdline separates arguments with NUL bytes, and find searches across them.
      cmdline = slurp(fs::path("/proc") / std::to_string(child) / "cmdline");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(cmdline.find("pa55"), std::string::npos);
  }
  // The stop request has an empty body.
  ASSERT_EQ(svc.post_text("/api/backup/stop/pack", "")->status, 200);
  EXPECT_EQ(wait_run(svc, "pack")["status"], "Stopped");
  // The stopped run must leave no 7z process behind and no partial file in the destination.
  EXPECT_TRUE(seven_zip_children(svc.pid()).empty());
  EXPECT_TRUE(list_folder(dest).empty()) << ::testing::PrintToString(list_folder(dest));
}

TEST_F(ServiceTest, StopMidRunLeavesNothingBehind) {
  make_big_table(db_, 1500000);
  ServiceProcess svc(dir_.path());
  const fs::path dest = dir_ / "out";
  const json request = backup_request(db_, dest, {{"compression", "zip"}}, json::array({"big"}));
  // One run followed by its stream, one started with a run id, side by side.
  std::vector<json> streamed;
  // streamed is written only by this thread and read only after join, so the two never touch it at
  // once.
  std::thread reader([&] { streamed = stream_backup(svc, request); });
  // Joined on every way out, so a failed assertion cannot abandon the thread.
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{reader};
  ASSERT_EQ(svc.post("/api/backup?runId=stopme", request)->status / 100, 2);

  // Wait until both are writing, then stop them.
  json runs;
  auto writing = [&] {
    runs = json::parse(svc.get("/api/backup/runs")->body);
    // Both runs must be listed as Running with progress above 5, so each has really started
    // writing.
    return runs.size() == 2 && std::all_of(runs.begin(), runs.end(), [](const json& r) {
             return r["status"] == "Running" && r["progress"].get<int>() > 5;
           });
  };
  // Waits up to 2000 times 5 ms, about 10 seconds. The final assertion calls writing() once more,
  // so runs holds the latest state for the message.
  for (int i = 0; i < 2000 && !writing(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(writing()) << runs.dump();
  EXPECT_FALSE(list_folder(dest).empty()) << "the runs should be writing their temporary folders";
  for (const auto& r : runs) {
    auto stop = svc.post_text("/api/backup/stop/" + r["id"].get<std::string>(), "");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200);
  }
  for (const auto& r : runs) {
    const json done = wait_run(svc, r["id"]);
    EXPECT_EQ(done["status"], "Stopped");
    EXPECT_FALSE(done.value("endTime", "").empty());
  }
  // Joined here, before streamed is read. The Joiner then finds the thread no longer joinable and
  // does nothing.
  reader.join();
  ASSERT_FALSE(streamed.empty());
  EXPECT_TRUE(streamed.back()["isError"].get<bool>());
  EXPECT_NE(streamed.back()["status"].get<std::string>().find("stopped"), std::string::npos);
  EXPECT_TRUE(list_folder(dest).empty()) << ::testing::PrintToString(list_folder(dest));

  // Stopping a run that has already ended is a conflict (409). An id never used is 404.
  EXPECT_EQ(svc.post_text("/api/backup/stop/stopme", "")->status, 409);
  EXPECT_EQ(svc.post_text("/api/backup/stop/unknown", "")->status, 404);
}

TEST_F(ServiceTest, RetentionDeletesOnlyItsOwnOldBackupsOfThatDatabase) {
  const fs::path clock = dir_ / "clock";
  // The service reads its current time from this file, named by the environment variable below, so
  // the test can move time forward without waiting.
  auto set_clock = [&](long long unix_seconds) { std::ofstream(clock) << unix_seconds; };
  // day is 86400 seconds. Every step below is a whole number of days after t0.
  const long long day = 86400, t0 = 1767225600;  // 2026-01-01T00:00:00Z
  set_clock(t0);
  ServiceProcess svc(dir_.path(), {{"KESTRO_API_TEST_CLOCK_FILE", clock.string()}});
  const fs::path dest = dir_ / "out";
  const fs::path other_db = dir_ / "other.db";
  make_fixture(other_db);

  const json native = {{"exportFormat", "native"}};
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, native)).back()["isComplete"].get<bool>());
  ASSERT_TRUE(stream_backup(svc, backup_request(other_db, dest, native)).back()["isComplete"].get<bool>());
  // Looks like one of ours, but the operator put it there.
  { std::ofstream(dest / "shop_20251201_000000.db") << "keep me"; }
  // One of ours in another folder.
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dir_ / "elsewhere", native)).back()["isComplete"].get<bool>());
  set_clock(t0 + 10 * day);
  // Backups now exist at t0 (shop and other, in dest; shop, in elsewhere), plus a foreign file,
  // plus shop at t0 + 10 days.
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, native)).back()["isComplete"].get<bool>());

  set_clock(t0 + 40 * day);
  json keep30 = native;
  keep30["retention"] = {{"enabled", true}, {"days", 35}};
  // At t0 + 40 days with 35 days kept, the cutoff is t0 + 5 days. Only shop's own t0 backup in
  // dest is deleted. The other database's backup, the operator's file and the copy in elsewhere
  // all stay, as does the t0 + 10 backup.
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, keep30)).back()["isComplete"].get<bool>());
  EXPECT_EQ(list_folder(dest), (std::vector<std::string>{"other_20260101_000000.db", "shop_20251201_000000.db",
                                                          "shop_20260111_000000.db", "shop_20260210_000000.db"}));
  EXPECT_EQ(list_folder(dir_ / "elsewhere").size(), 1u);

  // Without "days" the default of 30 applies.
  json keep_default = native;
  keep_default["retention"] = {{"enabled", true}};
  // At t0 + 41 days with the default 30, the cutoff is t0 + 11 days. The t0 + 10 backup goes now,
  // and the t0 + 40 one stays.
  set_clock(t0 + 41 * day);
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dest, keep_default)).back()["isComplete"].get<bool>());
  EXPECT_EQ(list_folder(dest), (std::vector<std::string>{"other_20260101_000000.db", "shop_20251201_000000.db",
                                                          "shop_20260210_000000.db", "shop_20260211_000000.db"}));
}

// ---- schedules, credentials, logs, restart ----------------------------------------

TEST_F(ServiceTest, SchedulesAreSavedListedAndRemovedByName) {
  ServiceProcess svc(dir_.path());
  json request = backup_request(db_, dir_ / "out",
                                {{"schedule", {{"type", "weekly"}, {"time", "03:30"}}},
                                 {"encryption", {{"enabled", true}, {"password", "zip-secret-1"}}}});
  ASSERT_EQ(svc.post("/api/schedule", request)->status, 200);
  json named = request;
  // A second schedule for a different database, carrying a database password of its own.
  named["config"] = {{"databaseType", "MySQL"}, {"database", "sales db"}, {"password", "mysql-secret-2"}};
  ASSERT_EQ(svc.post("/api/schedule", named)->status, 200);

  const json list = json::parse(svc.get("/api/schedules")->body);
  ASSERT_EQ(list.size(), 2u);
  // The list gives back exactly what was saved, including the clear password.
  EXPECT_EQ(list[0], request);
  EXPECT_EQ(list[1]["config"]["password"], "mysql-secret-2");

  // On disk, neither password may appear in the clear, and the file must carry the
  // "desk-secret:v1:" prefix for protected values.
  const std::string kept = slurp(svc.data_folder() / "schedules.json");
  EXPECT_EQ(kept.find("zip-secret-1"), std::string::npos);
  EXPECT_EQ(kept.find("mysql-secret-2"), std::string::npos);
  EXPECT_NE(kept.find("desk-secret:v1:"), std::string::npos);

  // Saving again for the same database replaces its schedule.
  json daily = request;
  // Same database, new frequency: the count stays at 2.
  daily["options"]["schedule"]["type"] = "daily";
  ASSERT_EQ(svc.post("/api/schedule", daily)->status, 200);
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body).size(), 2u);

  // A schedule is removed by the name of its database, URI-encoded. A second removal finds nothing
  // and is 404.
  EXPECT_EQ(svc.del("/api/schedules/sales%20db")->status, 200);
  EXPECT_EQ(svc.del("/api/schedules/sales%20db")->status, 404);
  // A SQLite schedule is keyed by its file path, so the whole path is encoded, including its
  // slashes.
  EXPECT_EQ(svc.del("/api/schedules/" + uri_component(db_.string()))->status, 200);
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body), json::array());
}

TEST_F(ServiceTest, ScheduleFiresAtItsTime) {
  const fs::path clock = dir_ / "clock";
  auto set_clock = [&](long long unix_seconds) { std::ofstream(clock) << unix_seconds; };
  const long long nine_59 = 1767607140;  // 2026-01-05T09:59:00Z
  // The clock starts one minute before the 10:00 due time.
  set_clock(nine_59);
  ServiceProcess svc(dir_.path(), {{"KESTRO_API_TEST_CLOCK_FILE", clock.string()}});
  json request = backup_request(db_, dir_ / "out", {{"exportFormat", "native"}, {"schedule", {{"type", "daily"}, {"time", "10:00"}}}});
  ASSERT_EQ(svc.post("/api/schedule", request)->status, 200);

  // 600 ms gives the scheduler time to check at least once. No run may appear while the clock is
  // still before the due time.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(json::parse(svc.get("/api/backup/runs")->body), json::array()) << "not due yet";

  // 65 seconds later the clock reads 10:00:05, five seconds past due. That is the time the
  // expected file name carries.
  set_clock(nine_59 + 65);
  json run;
  // Waits up to 200 times 50 ms, about 10 seconds, for the scheduled run to appear.
  for (int i = 0; i < 200 && run.is_null(); ++i) {
    const json runs = json::parse(svc.get("/api/backup/runs")->body);
    if (!runs.empty()) run = runs[0];
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(run.is_null()) << "the schedule did not fire";
  EXPECT_EQ(run["type"], "Scheduled");
  run = wait_run(svc, run["id"]);
  EXPECT_EQ(run["status"], "Completed") << run.dump();
  EXPECT_EQ(list_folder(dir_ / "out"), std::vector<std::string>{"shop_20260105_100005.db"});

  // Once a day only.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(json::parse(svc.get("/api/backup/runs")->body).size(), 1u);
  // One day plus 65 seconds after the start puts the clock just past the next day's due time.
  set_clock(nine_59 + 86400 + 65);
  for (int i = 0; i < 200; ++i) {
    if (json::parse(svc.get("/api/backup/runs")->body).size() == 2u) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(json::parse(svc.get("/api/backup/runs")->body).size(), 2u);
}

TEST_F(ServiceTest, HistorySchedulesAndProfilesSurviveARestart) {
  std::string token;
  json schedule = backup_request(db_, dir_ / "out", {{"schedule", {{"type", "monthly"}, {"time", "01:00"}}}});
  json profile = {{"databaseType", "PostgreSQL"}, {"host", "db.local"}, {"port", "5432"},
                  {"username", "backup"}, {"password", "pg-secret-3"}};
  {
    ServiceProcess svc(dir_.path());
    token = svc.token();
    ASSERT_TRUE(stream_backup(svc, backup_request(db_, dir_ / "out")).back()["isComplete"].get<bool>());
    ASSERT_EQ(svc.post("/api/schedule", schedule)->status, 200);
    auto saved = svc.post("/api/credentials", profile);
    ASSERT_EQ(saved->status, 200);
    EXPECT_TRUE(json::parse(saved->body).contains("message"));
    // The service is stopped before its kept files are read and their modes checked.
    svc.stop();
    const std::string kept = slurp(svc.data_folder() / "credentials.json");
    EXPECT_EQ(kept.find("pg-secret-3"), std::string::npos);
    // Every kept file must be 0600 and the data folder 0700, so only the owner can read them.
    for (const char* file : {"credentials.json", "schedules.json", "runs.json", "backups.json", "logs/app.log"}) {
      struct stat st {};
      ASSERT_EQ(::stat((svc.data_folder() / file).c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    struct stat st {};
    ASSERT_EQ(::stat(svc.data_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ServiceProcess again(dir_.path());
  // Each start gets a new token, while history, schedules and profiles come back from disk.
  EXPECT_NE(again.token(), token);
  const json runs = json::parse(again.get("/api/backup/runs")->body);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "Completed");
  EXPECT_EQ(json::parse(again.get("/api/schedules")->body), json::array({schedule}));
  EXPECT_EQ(json::parse(again.get("/api/credentials")->body), json::array({profile}));
  EXPECT_EQ(again.get("/api/logs/" + runs[0]["id"].get<std::string>())->status, 200);
}

TEST_F(ServiceTest, RunLogsLeaveWithTheirRunsFromTheHistory) {
  // A full history of 1,000 finished runs, each with its log, and the logs of two runs that
  // an older build kept after they had left the history.
  const fs::path data = dir_ / "data" / "kestro-api";
  fs::create_directories(data / "logs" / "runs");
  json history = json::array();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "kept" + std::to_string(i);
    history.push_back({{"id", id}, {"databaseName", "shop"}, {"databaseType", "SQLite"},
                       {"startTime", "2026-01-01T00:00:00.000Z"}, {"endTime", "2026-01-01T00:00:01.000Z"},
                       {"status", "Completed"}, {"progress", 100}, {"type", "Manual"}, {"details", "done"}});
    std::ofstream(data / "logs" / "runs" / (id + ".log")) << "line\n";
  }
  // These two logs belong to no run in the history.
  for (const char* gone : {"gone1", "gone2"}) std::ofstream(data / "logs" / "runs" / (std::string(gone) + ".log")) << "old\n";
  std::ofstream(data / "runs.json") << history.dump();

  ServiceProcess svc(dir_.path());
  // At start, logs with no run in the history are deleted and the others are kept.
  for (const char* gone : {"gone1", "gone2"}) EXPECT_FALSE(fs::exists(data / "logs" / "runs" / (std::string(gone) + ".log")));
  EXPECT_TRUE(fs::exists(data / "logs" / "runs" / "kept0.log"));
  EXPECT_EQ(svc.get("/api/logs/kept0")->status, 200);

  // Two new runs push the two oldest out of the history, and their logs with them.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(stream_backup(svc, backup_request(db_, dir_ / "out")).back()["isComplete"].get<bool>());
  }
  EXPECT_EQ(json::parse(svc.get("/api/backup/runs")->body).size(), 1000u);
  for (const char* oldest : {"kept0", "kept1"}) {
    EXPECT_FALSE(fs::exists(data / "logs" / "runs" / (std::string(oldest) + ".log"))) << oldest;
    EXPECT_EQ(svc.get(std::string("/api/logs/") + oldest)->status, 404);
  }
  EXPECT_TRUE(fs::exists(data / "logs" / "runs" / "kept2.log"));
  std::size_t logs = 0;
  // A bool adds as 0 or 1. 998 old logs plus the 2 new ones make 1000.
  for (const auto& entry : fs::directory_iterator(data / "logs" / "runs")) logs += entry.path().extension() == ".log";
  EXPECT_EQ(logs, 1000u);
}

TEST_F(ServiceTest, RunCutOffByAKillIsFailedAfterRestartAndItsPartialRemoved) {
  // A large table keeps the run going long enough to be killed mid-write.
  make_big_table(db_, 1500000);
  const fs::path dest = dir_ / "out";
  {
    ServiceProcess svc(dir_.path());
    ASSERT_EQ(svc.post("/api/backup?runId=cut", backup_request(db_, dest, {{"compression", "zip"}}))->status / 100, 2);
    // Waits up to 1000 times 5 ms, about 5 seconds, until the run has put something in dest.
    for (int i = 0; i < 1000 && list_folder(dest).empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(list_folder(dest).empty());
    svc.kill_hard();  // as the shell's Quit ends it
    EXPECT_FALSE(list_folder(dest).empty()) << "the partial files are still there";
  }
  ServiceProcess again(dir_.path());
  const json run = find_run(again, "cut");
  ASSERT_FALSE(run.is_null());
  // On the next start, a run still marked running is turned into a failure with a reason, and its
  // partial files are removed.
  EXPECT_EQ(run["status"], "Failed");
  EXPECT_NE(run["details"].get<std::string>().find("stopped before"), std::string::npos);
  EXPECT_TRUE(list_folder(dest).empty()) << ::testing::PrintToString(list_folder(dest));
}

TEST_F(ServiceTest, DamagedKeptFilesDoNotStopTheService) {
  const fs::path data = dir_ / "data" / "kestro-api";
  fs::create_directories(data);
  // Only the first entry is a well-formed run. The others have a numeric id, are a bare string, or
  // have a text progress, and each must be dropped.
  std::ofstream(data / "runs.json") << R"([{"id":"ok1","status":"Completed","progress":100},{"id":5},"junk",{"id":"x","progress":"lots"}])";
  // Only the last entry has a usable request. The second is not even an object.
  std::ofstream(data / "schedules.json") << R"([{"request":{"nope":1}},"x",{"request":{"config":{"databaseType":"SQLite","filePath":"/x.db"}}}])";
  // An unreadable profiles file must read as no profiles.
  std::ofstream(data / "credentials.json") << "not json at all";
  ServiceProcess svc(dir_.path());
  const json runs = json::parse(svc.get("/api/backup/runs")->body);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], "ok1");
  const json schedules = json::parse(svc.get("/api/schedules")->body);
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0]["config"]["filePath"], "/x.db");
  EXPECT_EQ(json::parse(svc.get("/api/credentials")->body), json::array());
  // And it goes on working.
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dir_ / "out")).back()["isComplete"].get<bool>());
}

TEST_F(ServiceTest, LogsAreKeptSavedAndFreeOfSecrets) {
  ServiceProcess svc(dir_.path());
  json request = backup_request(db_, dir_ / "out", {{"compression", "zip"}, {"encryption", {{"enabled", true}, {"password", "zip-secret-9"}}}});
  // The database password goes into the config, and the archive password into the options.
  request["config"]["password"] = "db-secret-8";
  ASSERT_TRUE(stream_backup(svc, request).back()["isComplete"].get<bool>());
  ASSERT_EQ(svc.post("/api/credentials", {{"databaseType", "MySQL"}, {"password", "db-secret-7"}})->status, 200);
  // A broken request adds an error entry to the log as well.
  ASSERT_EQ(svc.post_text("/api/tables", "{broken")->status, 400);

  const std::string logs = json::parse(svc.get("/api/logs")->body)["logs"];
  EXPECT_NE(logs.find("Backup completed"), std::string::npos);
  const fs::path saved = dir_ / "saved.log";
  // The log is saved to an absolute path, which the earlier 400 cases require.
  auto res = svc.post("/api/logs/save", {{"path", saved.string()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(slurp(saved).find("Backup completed"), std::string::npos);

  // stderr, the stdout file and every file under the data folder's logs are gathered into one
  // text, and none of the secrets may appear in it.
  std::string everything = slurp(svc.stderr_file()) + slurp(dir_ / "service.stdout");
  for (const auto& e : fs::recursive_directory_iterator(svc.data_folder() / "logs")) {
    if (e.is_regular_file()) everything += slurp(e.path());
  }
  for (const std::string& secret : {svc.token(), std::string("zip-secret-9"), std::string("db-secret-8"),
                                   std::string("db-secret-7")}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << "a secret reached a log";
  }
}

}  // namespace
