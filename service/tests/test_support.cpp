/*
 * Helpers for tests that drive the real kestro-api executable: they start child processes, build
 * SQLite files to back up and read back what a backup wrote. Programs and the service are forked
 * through one spawn path that gives the child its own output files, stdin from /dev/null and an
 * environment built by child_env. ServiceProcess picks a loopback port and launches the service
 * with a fresh token. It then polls until the service answers, and its stop or kill_hard must reap
 * the child before pid_ is cleared. The CSV, SQLite and event readers turn output into plain rows
 * or JSON for comparison.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestro::testing {
namespace {

std::string random_token() {
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string t;
  // Seeds from the process id, the time and a stack address, then draws 32 characters from the 62
  // letters and digits.
  std::srand(static_cast<unsigned>(::getpid() ^ std::time(nullptr) ^ reinterpret_cast<std::uintptr_t>(&t)));
  for (int i = 0; i < 32; ++i)
    t += chars[std::rand() % 62];
  return t;
}

// The environment of a child: ours without the session bus, then `overrides`.
std::vector<std::string> child_env(const std::map<std::string, std::string>& overrides) {
  // Splits each entry at its first '=', so a value that itself holds '=' is kept whole.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    const auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // The map is sorted by name, so the result is in name order, and an override replaces any
  // inherited value of the same name.
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  for (const auto& [k, v] : overrides)
    env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env)
    out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
            int err_fd) {
  // The pointer arrays are filled before the fork so that the child only has to dup and exec.
  std::vector<char*> args, envp;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The child's stdin comes from /dev/null, so a program that reads input sees end of file at
    // once instead of blocking.
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Polls every 10 ms; `status` is meaningful only when true is returned. On timeout the child is
// still running and unreaped, and a timeout of 0 returns false without polling.
bool wait_for_exit(pid_t pid, int timeout_ms, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void exec_sql(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("fixture SQL failed: " + m);
  }
}

}  // namespace

int free_port() {
  // Binding to port 0 makes the kernel choose an unused loopback port. The socket is closed before
  // the port is returned, so another process can take it first, which is why start() retries.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

void set_test_clock(const fs::path& file, long long unix_seconds) {
  fs::path temp = file;
  temp += ".new";
  std::ofstream(temp) << unix_seconds;
  fs::rename(temp, file);
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          int timeout_ms) {
  TempDir dir;
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The parent closes its copies of the descriptors once the child holds them, and reads the files
  // only after the child has ended.
  const pid_t pid = spawn(argv, child_env(env), out, err);
  ::close(out);
  ::close(err);
  ProgramResult r;
  int status = 0;
  if (!wait_for_exit(pid, timeout_ms, status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // -1000 marks a timeout, as no exit code or negated signal can reach it; a child ended by
    // SIGKILL on its own would give -9.
    r.code = -1000;
  } else {
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  r.out = slurp(dir / "out");
  r.err = slurp(dir / "err");
  return r;
}

ServiceProcess::ServiceProcess(const fs::path& root, std::map<std::string, std::string> extra_env)
    : root_(root), token_(random_token()) {
  // These defaults go first, so a key in extra_env replaces HOME, XDG_DATA_HOME or TZ.
  env_ = {{"HOME", root.string()}, {"XDG_DATA_HOME", (root / "data").string()}, {"TZ", "UTC"}};
  for (auto& [k, v] : extra_env)
    env_[k] = v;
  start();
}

ServiceProcess::~ServiceProcess() { stop(); }

void ServiceProcess::start() {
  // Another test may take the free port first; then try another one.
  for (int attempt = 0;; ++attempt) {
    try {
      start_once();
      return;
    } catch (const std::runtime_error& e) {
      // Four attempts in all, 0 through 3. Only failures whose text mentions "cannot listen",
      // which may come from the service's stderr that start_once includes in the message, are
      // retried; any other error is rethrown at once.
      if (attempt >= 3 || std::string(e.what()).find("cannot listen") == std::string::npos) throw;
    }
  }
}

void ServiceProcess::start_once() {
  port_ = free_port();
  // Both files are opened for appending, so output from earlier starts of this process is kept.
  const int out = ::open((root_ / "service.stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int err = ::open(stderr_file().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_ =
      spawn({KESTRO_API_EXE, "--port", std::to_string(port_), "--token", token_}, child_env(env_), out, err);
  ::close(out);
  ::close(err);
  // Ready once it answers.
  for (int i = 0; i < 500; ++i) {
    // Any reply counts as ready, whatever its status, since a result is set only when a response
    // arrived; 500 tries at 10 ms give the 5 s in the message below.
    httplib::Client c("127.0.0.1", port_);
    if (auto r = c.Get("/api/backup/runs", auth())) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has already been reaped here, so clearing pid_ keeps stop() and the destructor
      // from signalling it again.
      pid_ = -1;
      throw std::runtime_error("kestro-api ended at start: " + slurp(stderr_file()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("kestro-api did not answer within 5 s");
}

void ServiceProcess::stop() {
  // A pid_ of -1 is left by kill_hard, by a failed start and by an earlier stop, so calling stop
  // again, or destroying afterwards, does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!wait_for_exit(pid_, 15000, status)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

void ServiceProcess::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

httplib::Client ServiceProcess::client() const {
  // A new client on each call uses the current port_, which a restart may have changed.
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  return c;
}

httplib::Result ServiceProcess::get(const std::string& path) const {
  return client().Get(path.c_str(), auth());
}

httplib::Result ServiceProcess::post(const std::string& path, const json& body) const {
  return client().Post(path.c_str(), auth(), body.dump(), "application/json");
}

httplib::Result ServiceProcess::post_text(const std::string& path, const std::string& body) const {
  // Sends the body as given, still labelled JSON, so a test can send text that is not valid JSON.
  return client().Post(path.c_str(), auth(), body, "application/json");
}

httplib::Result ServiceProcess::del(const std::string& path) const {
  return client().Delete(path.c_str(), auth());
}

void make_fixture(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // The rows cover a comma and quotes in a value, an embedded newline, NULLs, an empty blob, a
  // very large real and dates in several shapes; order 5 holds an integer rather than text in its
  // date column.
  exec_sql(db, R"SQL(
    CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, email TEXT, score REAL,
                            photo BLOB, joined TEXT);
    INSERT INTO customers VALUES
      (1, 'Ada, "the first"', 'ada@example.com', 9.5, x'00FF10', '2024-01-15 10:00:00'),
      (2, NULL, '', NULL, NULL, '2024-03-01'),
      (3, 'Línea
dos', 'l@example.com', -0.25, x'', '2024-06-30T23:59:59'),
      (4, 'Old', NULL, 1e300, NULL, NULL);
    CREATE INDEX customers_name ON customers(name);
    CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER, placed DATETIME, total REAL);
    INSERT INTO orders VALUES (1, 1, '2024-01-10', 10.0), (2, 1, '2024-02-20', 20.5),
                              (3, 2, '2024-03-05', 30.25), (4, 3, '2024-12-31', 40.0),
                              (5, 3, 1709251200, 50.0);
    CREATE TABLE audit (what TEXT);
    CREATE TRIGGER orders_audit AFTER DELETE ON orders BEGIN INSERT INTO audit VALUES ('deleted'); END;
    CREATE TABLE "it's a table" ("a column" TEXT, n INTEGER);
    INSERT INTO "it's a table" VALUES ('x', 1), ('y', NULL);
    CREATE VIEW big_orders AS SELECT id, total FROM orders WHERE total > 25;
  )SQL");
  sqlite3_close(db);
}

void make_big_table(const fs::path& file, long long rows) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // The recursive CTE counts 1 up to `rows`, and its first row is emitted whatever `rows` is. The
  // day cycles over 1000 days: x = 1001 gives '+1 days', so 2020-01-02.
  exec_sql(db,
           "CREATE TABLE big (id INTEGER PRIMARY KEY, label TEXT, amount REAL, day TEXT);"
           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
               std::to_string(rows) +
               ") INSERT INTO big SELECT x, 'row number ' || x || ' ' || hex(randomblob(16)), "
               "x * 0.5, date('2020-01-01', '+' || (x % 1000) || ' days') FROM c;");
  sqlite3_close(db);
}

std::vector<Row> query(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // Opened read-only, so reading never creates a missing file or writes to it.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file.string());
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string m = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("query failed: " + m);
  }
  std::vector<Row> rows;
  // The loop ends at the first step result that is not a row.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row r;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
        r.push_back(std::nullopt);
      } else {
        // Values are read as SQLite's text form, with the length from sqlite3_column_bytes so that
        // a NUL byte inside a value is kept.
        r.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
      }
    }
    rows.push_back(r);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

std::vector<std::vector<CsvField>> read_csv_fields(const fs::path& file) {
  const std::string s = slurp(file);
  std::vector<std::vector<CsvField>> rows;
  std::vector<CsvField> row;
  CsvField field;
  bool in_quotes = false;
  auto end_field = [&] {
    row.push_back(std::move(field));
    field = {};
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_quotes) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one quote: "b""c" gives b"c, quoted.
        if (i + 1 < s.size() && s[i + 1] == '"') {
          field.text += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field.text += c;
      }
      continue;
    }
    if (c == '"') {
      in_quotes = field.quoted = true;
    } else if (c == ',') {
      end_field();
    } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      end_field();
      rows.push_back(std::move(row));
      row.clear();
      ++i;
    } else {
      field.text += c;
    }
  }
  // Flushes a last record that has no CRLF after it. A file that ends with CRLF adds no empty
  // record, and an empty file gives no rows.
  if (!field.text.empty() || field.quoted || !row.empty()) {
    end_field();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Row> read_csv(const fs::path& file) {
  std::vector<Row> rows;
  for (auto& fields : read_csv_fields(file)) {
    Row row;
    for (auto& f : fields) {
      // `a,"",` gives a, then an empty string for the quoted field, then nullopt for the unquoted
      // empty one at the end.
      if (f.text.empty() && !f.quoted) {
        row.push_back(std::nullopt);
      } else {
        row.push_back(std::move(f.text));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<json> events_of(const std::string& body) {
  std::vector<json> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    // Only lines that begin with "data: " are kept; the rest after those 6 characters must be
    // valid JSON, as json::parse throws otherwise.
    if (line.rfind("data: ", 0) == 0) out.push_back(json::parse(line.substr(6)));
  }
  return out;
}

std::vector<std::string> list_folder(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  // directory_iterator lists subfolders as well as files, and the names are sorted bytewise.
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> mapped_libraries(pid_t pid, const std::vector<std::string>& sonames) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<bool> seen(sonames.size(), false);
  for (std::string line; std::getline(maps, line);) {
    // Takes the file name after the last slash; lines for anonymous mappings, which have no path,
    // are skipped.
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    for (std::size_t i = 0; i < sonames.size(); ++i) {
      // The version may go on: libpq.so.5.16 counts as libpq.so.5, while libpq.so.50 does not,
      // since a '.' must follow.
      if (file == sonames[i] || file.rfind(sonames[i] + ".", 0) == 0) seen[i] = true;
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sonames.size(); ++i) {
    if (seen[i]) out.push_back(sonames[i]);
  }
  return out;
}

json sqlite_config(const fs::path& file) {
  json c = json::object();
  c["databaseType"] = "SQLite";
  c["filePath"] = file.string();
  return c;
}

json sqlite_backup_request(const fs::path& db, const fs::path& dest, const json& options,
                           const json& tables) {
  json r = json::object();
  r["config"] = sqlite_config(db);
  r["selectedTables"] = tables;
  r["destinationPath"] = dest.string();
  // The format is also copied up from `options` to the top level, with "data" when it is absent,
  // and `options` goes in whole as well.
  r["exportFormat"] = options.value("exportFormat", "data");
  r["options"] = options;
  return r;
}

}  // namespace kestro::testing
