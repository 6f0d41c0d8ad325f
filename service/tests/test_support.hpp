// Helpers for testing the real kestro-api executable over HTTP: a private folder,
// a started service process, a SQLite fixture and readers for what a backup writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "test_support/sandbox.hpp"

namespace kestro::testing {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A private folder for one test, removed with everything in it.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("kestro-api-test") {}
};

int free_port();

// Sets the service's test clock (KESTRO_API_TEST_CLOCK_FILE) to `unix_seconds`: the file is
// replaced in one rename, so the service never reads it half written.
void set_test_clock(const fs::path& file, long long unix_seconds);

// Runs a program to its end with a time limit; returns exit code (or -signal) and output.
struct ProgramResult {
  int code = -1;
  std::string out;
  std::string err;
};
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {}, int timeout_ms = 10000);

// One kestro-api process with its own HOME and XDG_DATA_HOME under `root`. Ended by
// its process id in stop() and in the destructor.
class ServiceProcess {
 public:
  ServiceProcess(const fs::path& root, std::map<std::string, std::string> extra_env = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  void start();
  void stop();       // SIGTERM, then SIGKILL after 15 s
  void kill_hard();  // SIGKILL at once

  httplib::Client client() const;
  httplib::Headers auth() const { return {{"X-Kestro-Auth", token_}}; }
  httplib::Result get(const std::string& path) const;
  httplib::Result post(const std::string& path, const json& body) const;
  httplib::Result post_text(const std::string& path, const std::string& body) const;
  httplib::Result del(const std::string& path) const;

  const std::string& token() const { return token_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  fs::path data_folder() const { return root_ / "data" / "kestro-api"; }
  fs::path stderr_file() const { return root_ / "service.stderr"; }

 private:
  void start_once();
  fs::path root_;
  std::map<std::string, std::string> env_;
  std::string token_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The client libraries that the service opens only when a request needs one.
inline const std::vector<std::string> kClientLibraries = {"libpq.so.5", "libmariadb.so.3", "libodbc.so.2",
                                                          "libfbclient.so.2", "libcurl.so.4"};
// Those of `sonames` that the process `pid` has mapped (a file named after the soname, or
// after the soname with more of the version behind it), in the order given.
std::vector<std::string> mapped_libraries(pid_t pid,
                                          const std::vector<std::string>& sonames = kClientLibraries);

// A small database: tables with NULLs, blobs, reals and dates, a view, an index, a
// trigger, and a table whose name has a quote and a blank.
void make_fixture(const fs::path& file);
// A table "big" of `rows` rows for long runs.
void make_big_table(const fs::path& file, long long rows);

// Runs a query on a SQLite file; every value as text, NULL as nullopt.
using Row = std::vector<std::optional<std::string>>;
std::vector<Row> query(const fs::path& file, const std::string& sql);

// RFC 4180 reader; a field that was empty and unquoted is nullopt.
std::vector<Row> read_csv(const fs::path& file);
// The same with each field as written: whether it was quoted (a quoted field is a text),
// and its text.
struct CsvField {
  bool quoted = false;
  std::string text;
};
std::vector<std::vector<CsvField>> read_csv_fields(const fs::path& file);

// "data: " events of a streamed reply.
std::vector<json> events_of(const std::string& body);

// Files directly in a folder, names only, sorted.
std::vector<std::string> list_folder(const fs::path& folder);

json sqlite_config(const fs::path& file);

// A BackupRequest of `db` into `dest` with these options and chosen tables.
json sqlite_backup_request(const fs::path& db, const fs::path& dest, const json& options, const json& tables);

}  // namespace kestro::testing
