// What only MySQL and MariaDB do, against one real MariaDB server for the suite: native
// backups restored with the client, the dump tool's login in a private file, a missing dump
// tool, and a connection the server drops in the middle of a run. What every engine does is in
// engine_conformance_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "engine_fixtures.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

class MariadbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = new MariadbEngine(); }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  const MariadbServer& db() const { return engine_->server(); }
  void expect_same(const std::string& restored, const std::vector<std::string>& tables) {
    for (const auto& t : tables)
      EXPECT_EQ(engine_->rows("shop", t), engine_->rows(restored, t)) << t;
  }

  static MariadbEngine* engine_;
  TempDir dir_;
};

MariadbEngine* MariadbTest::engine_ = nullptr;

TEST_F(MariadbTest, NativeBackupsRestoreWithTheClient) {
  ServiceProcess svc(dir_.path());
  struct Case {
    const char* name;
    json options;
    json tables;
    std::vector<std::string> same;
    std::vector<std::string> missing;
  } cases[] = {
      {"whole database",
       {{"exportFormat", "native"}},
       engine_->all_tables(),
       {"items", "Odd `Name`, here", "cheap"},
       {}},
      {"one table", {{"exportFormat", "native"}}, {"Odd `Name`, here"}, {"Odd `Name`, here"}, {"items"}},
  };
  for (const auto& c : cases) {
    json options = c.options;
    options["appendTimestamp"] = false;
    const fs::path dest = dir_ / ("native_" + std::to_string(&c - cases));
    auto events = run_streamed(svc, engine_backup_request(db().config("shop"), dest, options, c.tables));
    ASSERT_FALSE(events.empty()) << c.name;
    ASSERT_TRUE(events.back().value("isComplete", false)) << c.name << ": " << events.back().dump();
    ASSERT_TRUE(fs::exists(dest / "shop.sql")) << c.name;
    const std::string restored = engine_->fresh_database();
    db().sql(restored, "source " + (dest / "shop.sql").string());
    expect_same(restored, c.same);
    for (const auto& t : c.missing)
      EXPECT_NE(db().try_sql(restored, "SELECT 1 FROM " + quoted_name(t, '`')), "") << t;
    // The option file with the login is gone.
    EXPECT_EQ(list_folder(dest), std::vector<std::string>{"shop.sql"});
  }
}

TEST_F(MariadbTest, TheDumpToolGetsThePasswordOnlyInAPrivateFile) {
  // A stand-in on the PATH notes what the tool is given, then runs the real one.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path seen = dir_ / "seen";
  {
    std::ofstream w(bin / "mariadb-dump");
    w << "#!/bin/sh\n"
      << "printf '%s\\n' \"$@\" > '" << seen.string() << ".argv'\n"
      << "f=$(printf '%s' \"$1\" | sed 's/^--defaults-extra-file=//')\n"
      << "stat -c %a \"$f\" > '" << seen.string() << ".mode'\n"
      << "cat \"$f\" > '" << seen.string() << ".file'\n"
      << "exec /usr/bin/mariadb-dump \"$@\"\n";
  }
  fs::permissions(bin / "mariadb-dump", fs::perms::owner_all);
  ServiceProcess svc(dir_.path(), {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  auto events = run_streamed(
      svc, engine_backup_request(db().config("shop"), dir_ / "out",
                                 {{"exportFormat", "native"}, {"appendTimestamp", false}}, {"items"}));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  std::ifstream argv_in(seen.string() + ".argv"), mode_in(seen.string() + ".mode"),
      file_in(seen.string() + ".file");
  const std::string argv((std::istreambuf_iterator<char>(argv_in)), {});
  const std::string mode((std::istreambuf_iterator<char>(mode_in)), {});
  const std::string file((std::istreambuf_iterator<char>(file_in)), {});
  EXPECT_EQ(argv.rfind("--defaults-extra-file=", 0), 0u) << argv;
  EXPECT_EQ(argv.find("m@ria"), std::string::npos) << argv;
  EXPECT_EQ(mode, "600\n");
  EXPECT_NE(file.find("password=\"m@ria \\\"pw\\\";1\""), std::string::npos) << file;
  // Only the dump is left; the option file went with the run.
  EXPECT_EQ(list_folder(dir_ / "out"), std::vector<std::string>{"shop.sql"});
}

TEST_F(MariadbTest, FailuresLeaveNoBackupBehind) {
  {
    // No dump tool on the PATH: the run fails at once and names it.
    TempDir empty;
    ServiceProcess svc(dir_.path(), {{"PATH", empty.path().string()}});
    auto events = run_streamed(
        svc, engine_backup_request(db().config("shop"), dir_ / "a", {{"exportFormat", "native"}}, {"items"}));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().value("isError", false));
    EXPECT_NE(events.back().value("status", "").find("mariadb-dump"), std::string::npos)
        << events.back().dump();
    EXPECT_FALSE(fs::exists(dir_ / "a"));
  }
  ServiceProcess svc(dir_.path());

  // The server drops the connection in the middle of the backup.
  db().sql("shop", "CREATE TABLE locked AS SELECT 1 AS n");
  std::thread holder([&] { db().sql("shop", "LOCK TABLES locked WRITE; SELECT SLEEP(5); UNLOCK TABLES"); });
  std::this_thread::sleep_for(300ms);
  auto started =
      svc.post("/api/backup?runId=gone1",
               engine_backup_request(db().config("shop"), dir_ / "c", {{"backupMode", "data"}}, {"locked"}));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202);
  bool killed = false;
  for (int i = 0; i < 100 && !killed; ++i) {
    auto r = db().sql(
        "", "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'kestro' AND STATE LIKE 'Waiting%'");
    if (!r.empty() && !r[0].empty() && !r[0][0].empty()) {
      db().sql("", "KILL " + r[0][0]);
      killed = true;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  holder.join();
  ASSERT_TRUE(killed);
  const json run = wait_for_run(svc, "gone1");
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["status"], "Failed");
  EXPECT_NE(run["details"].get<std::string>().find("MariaDB"), std::string::npos) << run.dump();
  EXPECT_TRUE(list_folder(dir_ / "c").empty());
  db().sql("shop", "DROP TABLE locked");
}

}  // namespace
