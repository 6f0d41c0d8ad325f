// What only PostgreSQL does, against one real server for the suite: libpq loaded with the
// first request, native backups restored with pg_restore, and a connection the server drops in
// the middle of a run. What every engine does is in engine_conformance_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine_fixtures.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

class PostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = new PostgresEngine(); }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  const PostgresServer& pg() const { return engine_->server(); }
  void expect_same(const std::string& restored, const std::vector<std::string>& tables) {
    for (const auto& t : tables)
      EXPECT_EQ(engine_->digest("shop", t), engine_->digest(restored, t)) << t;
  }

  static PostgresEngine* engine_;
  TempDir dir_;
};

PostgresEngine* PostgresTest::engine_ = nullptr;

const std::string kOdd = R"("Sales Dept"."Odd ""Name"", here")";
const json kAllTables = json::parse(R"(["Sales Dept.Odd \"Name\", here", "public.cheap", "public.items"])");

TEST_F(PostgresTest, LibpqIsLoadedWithTheFirstPostgresRequestAndNoOtherLibraryWith) {
  ServiceProcess svc(dir_.path());
  ASSERT_EQ(mapped_libraries(svc.pid()), std::vector<std::string>{});
  auto res = svc.post("/api/tables", pg().config("shop"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(mapped_libraries(svc.pid()), std::vector<std::string>{"libpq.so.5"});
}

TEST_F(PostgresTest, NativeBackupsRestoreWithPgRestore) {
  ServiceProcess svc(dir_.path());
  struct Case {
    const char* name;
    json options;
    json tables;
    std::vector<std::string> same;     // tables that come back whole
    std::vector<std::string> missing;  // tables that are not in the restored database
    std::vector<std::string> empty;    // tables that come back without rows
  } cases[] = {
      {"whole database", {{"exportFormat", "native"}}, kAllTables, {"items", kOdd, "cheap"}, {}, {}},
      {"one table, gzip",
       {{"exportFormat", "native"}, {"compression", "gzip"}},
       {"public.items"},
       {"items"},
       {kOdd},
       {}},
      {"schema only", {{"exportFormat", "native"}, {"backupMode", "schema"}}, kAllTables, {}, {}, {"items"}},
  };
  for (const auto& c : cases) {
    json options = c.options;
    options["appendTimestamp"] = false;
    const fs::path dest = dir_ / ("native_" + std::to_string(&c - cases));
    auto events = run_streamed(svc, engine_backup_request(pg().config("shop"), dest, options, c.tables));
    ASSERT_FALSE(events.empty()) << c.name;
    ASSERT_TRUE(events.back().value("isComplete", false)) << c.name << ": " << events.back().dump();
    fs::path dump = dest / "shop.dump";
    if (options.value("compression", "") == "gzip") {
      ASSERT_TRUE(fs::exists(dest / "shop.dump.gz")) << c.name;
      ASSERT_EQ(run_program({"/usr/bin/gzip", "-d", (dest / "shop.dump.gz").string()}).code, 0);
    }
    ASSERT_TRUE(fs::exists(dump)) << c.name;
    const std::string db = engine_->fresh_database();
    auto r = run_program({pg().bin("pg_restore"), "-h", "127.0.0.1", "-p", std::to_string(pg().port()), "-U",
                          "postgres", "-d", db, "--no-owner", dump.string()},
                         {{"PGPASSWORD", PostgresServer::password()}, {"PGCLIENTENCODING", "UTF8"}}, 60000);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    expect_same(db, c.same);
    for (const auto& t : c.missing) {
      EXPECT_NE(pg().try_sql(db, "SELECT 1 FROM " + t), "") << c.name << " " << t;
    }
    for (const auto& t : c.empty)
      EXPECT_EQ(engine_->digest(db, t), "0:") << c.name << " " << t;
  }
  // No password reached a log.
  for (const auto& e : fs::recursive_directory_iterator(svc.data_folder() / "logs")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(PostgresServer::password()), std::string::npos) << e.path();
  }
}

TEST_F(PostgresTest, AConnectionDroppedMidRunFailsItAndLeavesNoBackupBehind) {
  ServiceProcess svc(dir_.path());
  // The server drops the connection in the middle of an export.
  pg().sql("shop", "CREATE TABLE IF NOT EXISTS locked AS SELECT g AS n FROM generate_series(1, 10) g");
  std::thread holder([&] {
    pg().sql("shop", "BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(5); COMMIT");
  });
  std::this_thread::sleep_for(300ms);
  auto started = svc.post(
      "/api/backup?runId=gone1",
      engine_backup_request(pg().config("shop"), dir_ / "c", {{"backupMode", "data"}}, {"public.locked"}));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202);
  bool killed = false;
  for (int i = 0; i < 100 && !killed; ++i) {
    auto r = pg().sql("postgres",
                      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                      "WHERE application_name = 'kestro-api' AND wait_event_type = 'Lock'");
    killed = r.at(0).at(0) != "0";
    if (!killed) std::this_thread::sleep_for(50ms);
  }
  holder.join();
  ASSERT_TRUE(killed);
  const json run = wait_for_run(svc, "gone1");
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["status"], "Failed");
  EXPECT_NE(run["details"].get<std::string>().find("PostgreSQL"), std::string::npos) << run.dump();
  EXPECT_TRUE(list_folder(dir_ / "c").empty());
  pg().sql("shop", "DROP TABLE locked");
}

}  // namespace
