// What only "Other / ODBC" does, through unixODBC with two real drivers: SQLite's on a file
// and PostgreSQL's on a server the suite starts (registered in a private odbcinst.ini through
// ODBCSYSINI): a driver's own catalogues left out of the list, no native backup, and a schedule
// named after the database its connection string reaches. What every engine does is in
// engine_conformance_test.cpp.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixtures.hpp"

namespace {

using namespace kestro::testing;

class OdbcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = new OdbcEngine(); }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  static OdbcEngine* engine_;
  TempDir dir_;
};

OdbcEngine* OdbcTest::engine_ = nullptr;

TEST_F(OdbcTest, TheListLeavesOutTheDriversOwnCatalogues) {
  ServiceProcess svc(dir_.path(), engine_->env());
  auto pg_tables = svc.post("/api/tables", engine_->pg_config());
  ASSERT_TRUE(pg_tables);
  EXPECT_EQ(json::parse(pg_tables->body), json::parse(R"(["public.items"])"));
}

TEST_F(OdbcTest, NativeBackupsAreRefused) {
  ServiceProcess svc(dir_.path(), engine_->env());
  auto events = run_streamed(svc, engine_backup_request(engine_->config(), dir_ / "native",
                                                        {{"exportFormat", "native"}}, {"items"}));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().value("isError", false));
  EXPECT_NE(events.back().value("status", "").find("no native backup"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "native"));
}

// A connection string alone names no database; the schedule is named after the one it reaches,
// so the Control Center can list and remove it by that name.
TEST_F(OdbcTest, AScheduleOfAConnectionStringIsNamedAfterItsDatabase) {
  ServiceProcess svc(dir_.path(), engine_->env());
  json request =
      engine_backup_request(engine_->pg_config(), dir_ / "out",
                            {{"schedule", {{"type", "daily"}, {"time", "06:15"}}}}, {"public.items"});
  auto saved = svc.post("/api/schedule", request);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto list = svc.get("/api/schedules");
  ASSERT_TRUE(list);
  const json entries = json::parse(list->body);
  ASSERT_EQ(entries.size(), 1u) << list->body;
  EXPECT_EQ(entries[0]["config"]["database"], "shop");
  EXPECT_EQ(entries[0]["config"]["connectionString"], request["config"]["connectionString"]);
  auto removed = svc.del("/api/schedules/shop");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body).size(), 0u);

  // One that reaches nothing is refused with the reason, and nothing is saved.
  auto refused =
      svc.post("/api/schedule", engine_backup_request(engine_->pg_config("wrong"), dir_ / "out",
                                                      {{"schedule", {{"type", "daily"}, {"time", "06:15"}}}},
                                                      {"public.items"}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body.find("wrong"), std::string::npos) << "the password is shown: " << refused->body;
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body).size(), 0u);
}

}  // namespace
