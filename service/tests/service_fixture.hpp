// What the tests of the real kestro-api executable share: requests, run look-ups, archive
// readers and the fixture with its own folder and SQLite database.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.hpp"

namespace kestro::testing {

using namespace std::chrono_literals;

// Without `tables`, every table and view is chosen, as the page's initial selection does.
inline json backup_request(const fs::path& db, const fs::path& dest, json options = json::object(),
                           json tables = json::array()) {
  // Only when no tables are given and the database file exists; the underscore in 'sqlite\_%' is
  // escaped because LIKE treats a bare _ as any one character, so only SQLite's own "sqlite_"
  // names are left out.
  if (tables.empty() && fs::exists(db)) {
    for (const auto& row : query(db,
                                 "SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') "
                                 "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")) {
      tables.push_back(*row[0]);
    }
  }
  return sqlite_backup_request(db, dest, options, tables);
}

inline std::vector<json> stream_backup(const ServiceProcess& svc, const json& request) {
  auto res = svc.post("/api/backup", request);
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  return events_of(res->body);
}

// Null when the service does not answer or lists no run with this id.
inline json find_run(const ServiceProcess& svc, const std::string& id) {
  auto res = svc.get("/api/backup/runs");
  if (!res) return nullptr;
  for (const auto& r : json::parse(res->body)) {
    if (r["id"] == id) return r;
  }
  return nullptr;
}

// Polls every 20 ms; at the deadline it returns the last look-up, which may still be Running or be
// null, so callers must check the status themselves.
inline json wait_run(const ServiceProcess& svc, const std::string& id, std::chrono::seconds limit = 60s) {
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
inline std::string uri_component(const std::string& s) {
  static const std::string keep = "-_.!~*'()";
  std::string out;
  // Each byte outside the alphanumerics and `keep` becomes %XX in upper-case hex, one per UTF-8
  // byte: "a b/é" gives "a%20b%2F%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      // Room for '%', two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The one backup a run left in `dest`.
inline fs::path only_file(const fs::path& dest) {
  // Fails the test unless exactly one name is there; with none it returns an empty path, with
  // several the first listed.
  const auto names = list_folder(dest);
  EXPECT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  return names.empty() ? fs::path() : dest / names.front();
}

inline ProgramResult sevenzip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/7z"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, {}, 60000);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder and its own fixture database in it.
  void SetUp() override {
    db_ = dir_ / "shop.db";
    make_fixture(db_);
  }
  TempDir dir_;
  fs::path db_;
};

}  // namespace kestro::testing
