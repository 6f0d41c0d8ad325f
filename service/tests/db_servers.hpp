// Real database servers for the engine tests, each started in a temporary folder on a free
// loopback port and ended by its process id (also when a test fails, from the destructor).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace kestro::testing {

// A child process kept by its pid; SIGTERM and then SIGKILL when it goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  void start(const std::vector<std::string>& argv, const fs::path& log);
  void stop(int signal_first = 15);
  bool running() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Prefixes `argv` so that it runs as an unprivileged user when the tests run as root
// (database servers refuse to run as root).
std::vector<std::string> as_unprivileged(std::vector<std::string> argv);
// Makes `path` belong to that user (nothing when not root).
void give_to_unprivileged(const fs::path& path);

// PostgreSQL 15: initdb with a superuser "postgres" whose password is password(), SCRAM
// logins only, listening on 127.0.0.1:port().
class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  int port() const { return port_; }
  static std::string password() { return "p@ss w'rd:1"; }
  // Runs SQL (several statements allowed) on `database`; the rows of the last one, NULL
  // as nullopt. Fails the test on an error.
  std::vector<Row> sql(const std::string& database, const std::string& statements) const;
  // The same, but returns the error text ("" when it worked).
  std::string try_sql(const std::string& database, const std::string& statements) const;
  std::string bin(const std::string& tool) const;
  json config(const std::string& database) const;
  void stop() { process_.stop(2); }

 private:
  TempDir dir_;
  int port_ = 0;
  ChildProcess process_;
};

// MariaDB 10.11 (standing in for MySQL as well): a login "kestro" with password() over TCP
// on 127.0.0.1:port(); the tests' own SQL goes as root through the socket.
class MariadbServer {
 public:
  MariadbServer();
  ~MariadbServer();
  int port() const { return port_; }
  static std::string password() { return "m@ria \"pw\";1"; }
  // Runs SQL with the mariadb client; the rows of its output, tab-separated fields
  // (as the client escapes them). Throws on an error.
  std::vector<std::vector<std::string>> sql(const std::string& database, const std::string& statements) const;
  std::string try_sql(const std::string& database, const std::string& statements) const;
  json config(const std::string& database, const std::string& kind = "MariaDB") const;
  fs::path socket() const { return dir_ / "sock" / "mariadb.sock"; }

 private:
  std::vector<std::string> client(const std::string& database, const std::string& statements) const;

  TempDir dir_;
  int port_ = 0;
  ChildProcess process_;
};

// A BackupRequest for any ConnectionConfig.
json engine_backup_request(const json& config, const fs::path& dest, json options = json::object(),
                           json tables = json::array());
// The events of a streamed run (empty when the request was refused).
std::vector<json> run_streamed(const ServiceProcess& svc, const json& request);
// The run's BackupRun once it is no longer running; null after `seconds`.
json wait_for_run(const ServiceProcess& svc, const std::string& id, int seconds = 60);

}  // namespace kestro::testing
