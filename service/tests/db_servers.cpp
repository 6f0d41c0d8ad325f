#include "db_servers.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <libpq-fe.h>

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnprivileged = "nobody";

std::string pg_bin_dir() {
  for (const char* v : {"17", "16", "15"}) {
    const fs::path p = fs::path("/usr/lib/postgresql") / v / "bin";
    if (fs::exists(p / "initdb")) return p.string();
  }
  throw std::runtime_error("PostgreSQL's initdb is not installed (scripts/install-deps.sh)");
}

void must(const ProgramResult& r, const std::string& what) {
  if (r.code != 0) throw std::runtime_error(what + " failed: " + r.out + r.err);
}

}  // namespace

void ChildProcess::start(const std::vector<std::string>& argv, const fs::path& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
}

bool ChildProcess::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void ChildProcess::stop(int signal_first) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal_first);
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<std::string> as_unprivileged(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::string(kUnprivileged),
                                  "--regid=nogroup", "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void give_to_unprivileged(const fs::path& path) {
  if (::geteuid() != 0) return;
  const passwd* pw = ::getpwnam(kUnprivileged);
  if (!pw) throw std::runtime_error("no user nobody to run the test servers as");
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    ::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
  ::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

PostgresServer::PostgresServer() {
  const std::string bin = pg_bin_dir();
  const fs::path data = dir_ / "pgdata";
  const fs::path sock = dir_ / "sock";
  fs::create_directories(sock);
  {
    std::ofstream pw(dir_ / "pwfile");
    pw << password() << "\n";
  }
  give_to_unprivileged(dir_.path());
  must(run_program(as_unprivileged({bin + "/initdb", "-D", data.string(), "-U", "postgres",
                                    "--auth=scram-sha-256", "--pwfile=" + (dir_ / "pwfile").string(),
                                    "--no-locale", "-E", "UTF8", "--no-sync"}),
                   {}, 120000),
       "initdb");
  port_ = free_port();
  process_.start(as_unprivileged({bin + "/postgres", "-D", data.string(), "-p", std::to_string(port_), "-k",
                                  sock.string(), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                                  "max_connections=40"}),
                 dir_ / "postgres.log");
  for (int i = 0; i < 300; ++i) {
    if (try_sql("postgres", "SELECT 1").empty()) return;
    if (!process_.running()) break;
    std::this_thread::sleep_for(100ms);
  }
  std::ifstream log(dir_ / "postgres.log");
  throw std::runtime_error("PostgreSQL did not start: " +
                           std::string(std::istreambuf_iterator<char>(log), {}));
}

PostgresServer::~PostgresServer() { process_.stop(2); }

std::string PostgresServer::bin(const std::string& tool) const { return pg_bin_dir() + "/" + tool; }

json PostgresServer::config(const std::string& database) const {
  return {{"databaseType", "PostgreSQL"}, {"host", "127.0.0.1"},    {"port", std::to_string(port_)},
          {"database", database},         {"username", "postgres"}, {"password", password()}};
}

static PGconn* connect_pg(int port, const std::string& database, const std::string& password) {
  const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
  const std::string p = std::to_string(port);
  const char* values[] = {"127.0.0.1",      p.c_str(), database.c_str(), "postgres",
                          password.c_str(), "5",       nullptr};
  return PQconnectdbParams(keys, values, 0);
}

std::string PostgresServer::try_sql(const std::string& database, const std::string& statements) const {
  PGconn* c = connect_pg(port_, database, password());
  std::string error;
  if (PQstatus(c) != CONNECTION_OK) {
    error = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, statements.c_str());
    const auto s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) error = PQerrorMessage(c);
    PQclear(r);
  }
  PQfinish(c);
  return error;
}

std::vector<Row> PostgresServer::sql(const std::string& database, const std::string& statements) const {
  PGconn* c = connect_pg(port_, database, password());
  if (PQstatus(c) != CONNECTION_OK) {
    const std::string e = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("cannot connect to the test PostgreSQL: " + e);
  }
  PGresult* r = PQexec(c, statements.c_str());
  const auto s = PQresultStatus(r);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    const std::string e = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    throw std::runtime_error("SQL failed: " + e + " in: " + statements.substr(0, 300));
  }
  std::vector<Row> rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    Row row;
    for (int j = 0; j < PQnfields(r); ++j) {
      if (PQgetisnull(r, i, j)) {
        row.push_back(std::nullopt);
      } else {
        row.push_back(std::string(PQgetvalue(r, i, j)));
      }
    }
    rows.push_back(std::move(row));
  }
  PQclear(r);
  PQfinish(c);
  return rows;
}

MariadbServer::MariadbServer() {
  const fs::path data = dir_ / "data";
  fs::create_directories(dir_ / "sock");
  fs::create_directories(data);
  fs::create_directories(dir_ / "tmp");
  give_to_unprivileged(dir_.path());
  must(run_program(
           as_unprivileged({"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + data.string(),
                            "--auth-root-authentication-method=normal", "--skip-test-db",
                            "--skip-name-resolve", "--tmpdir=" + (dir_ / "tmp").string()}),
           {}, 120000),
       "mariadb-install-db");
  port_ = free_port();
  process_.start(
      as_unprivileged({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + data.string(),
                       "--socket=" + socket().string(), "--port=" + std::to_string(port_),
                       "--bind-address=127.0.0.1", "--skip-name-resolve", "--skip-log-bin",
                       "--tmpdir=" + (dir_ / "tmp").string(), "--innodb-buffer-pool-size=64M",
                       "--innodb-flush-log-at-trx-commit=0", "--pid-file=" + (dir_ / "mariadb.pid").string(),
                       "--log-error=" + (dir_ / "error.log").string()}),
      dir_ / "mariadb.log");
  for (int i = 0; i < 300; ++i) {
    if (try_sql("", "SELECT 1").empty()) {
      sql("", "CREATE USER 'kestro'@'%' IDENTIFIED BY '" + std::string("m@ria \\\"pw\\\";1") +
                  "'; GRANT ALL ON *.* TO 'kestro'@'%'");
      return;
    }
    if (!process_.running()) break;
    std::this_thread::sleep_for(100ms);
  }
  std::ifstream log(dir_ / "error.log");
  throw std::runtime_error("MariaDB did not start: " + std::string(std::istreambuf_iterator<char>(log), {}));
}

MariadbServer::~MariadbServer() { process_.stop(); }

json MariadbServer::config(const std::string& database, const std::string& kind) const {
  return {{"databaseType", kind}, {"host", "127.0.0.1"},  {"port", std::to_string(port_)},
          {"database", database}, {"username", "kestro"}, {"password", password()}};
}

// The client as root on the server's socket. It names its character set: left to itself it takes
// the locale's, which is latin1 where no locale is set.
std::vector<std::string> MariadbServer::client(const std::string& database,
                                               const std::string& statements) const {
  std::vector<std::string> argv = {"/usr/bin/mariadb",
                                   "--no-defaults",
                                   "--default-character-set=utf8mb4",
                                   "-S",
                                   socket().string(),
                                   "-u",
                                   "root",
                                   "--batch",
                                   "--skip-column-names",
                                   "-e",
                                   statements};
  if (!database.empty()) argv.push_back(database);
  return argv;
}

std::string MariadbServer::try_sql(const std::string& database, const std::string& statements) const {
  auto r = run_program(client(database, statements), {}, 60000);
  return r.code == 0 ? "" : r.err + r.out + " ";
}

std::vector<std::vector<std::string>> MariadbServer::sql(const std::string& database,
                                                         const std::string& statements) const {
  auto r = run_program(client(database, statements), {}, 60000);
  if (r.code != 0) throw std::runtime_error("SQL failed: " + r.err + " in: " + statements.substr(0, 300));
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  while (start < r.out.size()) {
    auto end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    std::vector<std::string> fields;
    std::size_t a = 0;
    for (;;) {
      const auto tab = line.find('\t', a);
      fields.push_back(line.substr(a, tab == std::string::npos ? std::string::npos : tab - a));
      if (tab == std::string::npos) break;
      a = tab + 1;
    }
    rows.push_back(std::move(fields));
    start = end + 1;
  }
  return rows;
}

json engine_backup_request(const json& config, const fs::path& dest, json options, json tables) {
  json r = json::object();
  r["config"] = config;
  r["selectedTables"] = tables;
  r["destinationPath"] = dest.string();
  r["exportFormat"] = options.value("exportFormat", "data");
  r["options"] = options;
  return r;
}

std::vector<json> run_streamed(const ServiceProcess& svc, const json& request) {
  auto res = svc.post("/api/backup", request);
  if (!res || res->status != 200) return {};
  return events_of(res->body);
}

json wait_for_run(const ServiceProcess& svc, const std::string& id, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    auto res = svc.get("/api/backup/runs");
    if (res && res->status == 200) {
      for (const auto& r : json::parse(res->body)) {
        if (r["id"] == id && r["status"] != "Running") return r;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

}  // namespace kestro::testing
