// What only Firebird does, on a database file opened by the embedded engine: gbak's backup,
// restored with gbak and compared through the service's own preview, and a missing gbak. What
// every engine does is in engine_conformance_test.cpp.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixtures.hpp"

namespace {

using namespace kestro::testing;

class FirebirdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = new FirebirdEngine(); }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  static FirebirdEngine* engine_;
  TempDir dir_;
};

FirebirdEngine* FirebirdTest::engine_ = nullptr;

TEST_F(FirebirdTest, GbakBackupRestoresToTheSameRows) {
  ServiceProcess svc(dir_.path(), engine_->env());
  const std::vector<std::string> names = {"ITEMS", "Odd \"Name\", here", "CHEAP"};
  const json before = engine_->contents(svc, engine_->file(), names);

  // Native: gbak's backup, restored with gbak.
  auto events =
      run_streamed(svc, engine_backup_request(engine_->config(), dir_ / "native",
                                              {{"appendTimestamp", false}, {"exportFormat", "native"}},
                                              engine_->all_tables()));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().value("isComplete", false)) << events.back().dump();
  ASSERT_TRUE(fs::exists(dir_ / "native" / "shop.fbk"));
  const fs::path from_gbak = dir_ / "from_gbak.fdb";
  auto r = run_program(
      {"/usr/bin/gbak", "-c", (dir_ / "native" / "shop.fbk").string(), from_gbak.string(), "-user", "SYSDBA"},
      engine_->env(), 60000);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(engine_->contents(svc, from_gbak, names), before);
}

TEST_F(FirebirdTest, MissingGbakFailsAtOnce) {
  TempDir empty;
  auto with_path = engine_->env();
  with_path["PATH"] = empty.path().string();
  ServiceProcess svc(dir_.path(), with_path);
  auto events = run_streamed(
      svc, engine_backup_request(engine_->config(), dir_ / "out", {{"exportFormat", "native"}}, {"ITEMS"}));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().value("isError", false));
  EXPECT_NE(events.back().value("status", "").find("gbak"), std::string::npos) << events.back().dump();
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

}  // namespace
