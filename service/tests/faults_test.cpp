// Bad luck against the real kestro-api: a second service on the same data folder, files a
// kill left behind, retention that asks too much, a program that quits mid-run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "service_fixture.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// A backup of the fixture's "customers", or of the big table's "big".
json request_for(const fs::path& db, const fs::path& dest, json options = json::object()) {
  json r = json::object();
  r["config"] = sqlite_config(db);
  r["selectedTables"] = json::array({db.filename() == "big.db" ? "big" : "customers"});
  r["destinationPath"] = dest.string();
  r["options"] = options;
  return r;
}

json run_named(const ServiceProcess& svc, const std::string& id) {
  auto res = svc.get("/api/backup/runs");
  if (!res || res->status != 200) return nullptr;
  for (const auto& r : json::parse(res->body)) {
    if (r["id"] == id) return r;
  }
  return nullptr;
}

json wait_until_over(const ServiceProcess& svc, const std::string& id) {
  json run;
  for (int i = 0; i < 1200; ++i) {
    run = run_named(svc, id);
    if (!run.is_null() && run["status"] != "Running") return run;
    std::this_thread::sleep_for(50ms);
  }
  return run;
}

void start_run(const ServiceProcess& svc, const std::string& id, const json& request) {
  auto res = svc.post("/api/backup?runId=" + id, request);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "shop.db";
    make_fixture(db_);
    clock_ = dir_ / "clock";
    set_clock(1797926400);  // 2026-12-23 08:00:00 UTC
  }
  void set_clock(long long seconds) { set_test_clock(clock_, seconds); }
  std::map<std::string, std::string> clock_env() const {
    return {{"KESTRO_API_TEST_CLOCK_FILE", clock_.string()}};
  }
  TempDir dir_;
  fs::path db_;
  fs::path clock_;
};

TEST_F(FaultsTest, TwoServicesOnOneDataFolderLoseNothing) {
  const fs::path big = dir_ / "big.db";
  make_big_table(big, 400000);
  ServiceProcess a(dir_.path(), clock_env());
  start_run(a, "long-a", request_for(big, dir_ / "out-a", {{"compression", "zip"}}));
  ASSERT_EQ(run_named(a, "long-a")["status"], "Running");

  // The second copy starts while the first one's backup runs: it leaves that run alone.
  ServiceProcess b(dir_.path(), clock_env());
  EXPECT_EQ(run_named(b, "long-a")["status"], "Running");
  bool partial_seen = false;
  for (const auto& name : list_folder(dir_ / "out-a"))
    partial_seen |= name.rfind(".kestro-partial-", 0) == 0;
  EXPECT_TRUE(partial_seen);

  // Each saves a schedule and runs a backup; both services keep all of it.
  json sa = request_for(db_, dir_ / "sched-a", {{"schedule", {{"type", "daily"}, {"time", "09:00"}}}});
  sa["config"]["database"] = "from-a";
  json sb = request_for(db_, dir_ / "sched-b", {{"schedule", {{"type", "daily"}, {"time", "09:00"}}}});
  sb["config"]["database"] = "from-b";
  ASSERT_EQ(a.post("/api/schedule", sa)->status, 200);
  ASSERT_EQ(b.post("/api/schedule", sb)->status, 200);
  start_run(b, "short-b", request_for(db_, dir_ / "out-b"));
  EXPECT_EQ(wait_until_over(b, "short-b")["status"], "Completed");
  EXPECT_EQ(wait_until_over(a, "long-a")["status"], "Completed");
  for (const ServiceProcess* svc : {&a, &b}) {
    EXPECT_EQ(run_named(*svc, "long-a")["status"], "Completed");
    EXPECT_EQ(run_named(*svc, "short-b")["status"], "Completed");
    EXPECT_EQ(json::parse(svc->get("/api/schedules")->body).size(), 2u);
  }

  // Both schedules come due: each fires once, not once per service.
  set_clock(1797926400 + 3600 + 60);
  std::this_thread::sleep_for(2s);
  int scheduled = 0;
  for (int i = 0; i < 100; ++i) {
    scheduled = 0;
    bool running = false;
    for (const auto& r : json::parse(a.get("/api/backup/runs")->body)) {
      if (r["type"] == "Scheduled") {
        ++scheduled;
        running |= r["status"] == "Running";
      }
    }
    if (!running && scheduled >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(scheduled, 2);

  // The history survives both services.
  a.stop();
  b.stop();
  ServiceProcess c(dir_.path(), clock_env());
  EXPECT_EQ(json::parse(c.get("/api/backup/runs")->body).size(), 4u);
}

TEST_F(FaultsTest, RetentionNeverReachesBeyondItsBound) {
  ServiceProcess svc(dir_.path(), clock_env());
  // Days that would carry the cut-off past what the clock holds are refused.
  for (const std::string days : {"200000", "9223372036854775807", "18446744073709551615"}) {
    const std::string body =
        R"({"config":{"databaseType":"SQLite","filePath":")" + db_.string() +
        R"("},"destinationPath":"/tmp/x","options":{"retention":{"enabled":true,"days":)" + days + "}}}";
    auto res = svc.post_text("/api/backup?runId=r" + days.substr(0, 6), body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << days;
    EXPECT_NE(res->body.find("at most 36500"), std::string::npos) << res->body;
  }
  // The longest allowed keeps a backup made a year ago.
  const json keep = {{"retention", {{"enabled", true}, {"days", 36500}}}};
  start_run(svc, "old", request_for(db_, dir_ / "out", keep));
  ASSERT_EQ(wait_until_over(svc, "old")["status"], "Completed");
  set_clock(1797926400 + 365LL * 86400);
  start_run(svc, "new", request_for(db_, dir_ / "out", keep));
  ASSERT_EQ(wait_until_over(svc, "new")["status"], "Completed");
  EXPECT_EQ(list_folder(dir_ / "out").size(), 2u);
  svc.stop();

  // A schedule saved with too many days is kept, with the bound.
  json kept = json::array();
  kept.push_back({{"id", "s1"},
                  {"savedAt", "2026-12-01T00:00:00.000Z"},
                  {"request", request_for(db_, dir_ / "out",
                                          {{"schedule", {{"type", "daily"}, {"time", "03:00"}}},
                                           {"retention", {{"enabled", true}, {"days", 200000}}}})}});
  std::ofstream(svc.data_folder() / "schedules.json") << kept.dump();
  ServiceProcess again(dir_.path(), clock_env());
  const json schedules = json::parse(again.get("/api/schedules")->body);
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0]["options"]["retention"]["days"], 36500);
}

TEST_F(FaultsTest, FilesAKillLeftBehindAreClearedAtStart) {
  const fs::path data = dir_ / "data" / "kestro-api";
  fs::create_directories(data);
  // What a service killed while writing leaves: a temporary state file, under any name.
  for (const char* name : {"runs.json.tmp-4242-0", "schedules.json.tmp-abcdefabcdef"}) {
    std::ofstream(data / name) << "[half";
  }
  ServiceProcess svc(dir_.path());
  for (const auto& name : list_folder(data))
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  json s = request_for(db_, dir_ / "out", {{"schedule", {{"type", "daily"}, {"time", "03:00"}}}});
  EXPECT_EQ(svc.post("/api/schedule", s)->status, 200);
}

TEST_F(FaultsTest, OutcomesAreReportedAsTheyAre) {
  const fs::path big = dir_ / "big.db";
  make_big_table(big, 400000);
  {
    // The program quits mid-run: the run did not end by the operator's hand.
    ServiceProcess svc(dir_.path());
    start_run(svc, "cut", request_for(big, dir_ / "out-cut", {{"compression", "zip"}}));
    std::this_thread::sleep_for(200ms);
    svc.stop();
    ServiceProcess again(dir_.path());
    const json run = run_named(again, "cut");
    EXPECT_EQ(run["status"], "Failed");
    EXPECT_EQ(run["details"].get<std::string>().find("stopped by user"), std::string::npos) << run;
  }
  {
    // The backup is saved, but it cannot be recorded: still a completed run, saying so.
    ServiceProcess svc(dir_.path());
    fs::remove(svc.data_folder() / "backups.json");
    fs::create_directory(svc.data_folder() / "backups.json");
    start_run(svc, "saved", request_for(db_, dir_ / "out-saved", {{"compression", "zip"}}));
    const json run = wait_until_over(svc, "saved");
    EXPECT_EQ(run["status"], "Completed") << run;
    EXPECT_NE(run["details"].get<std::string>().find("could not be recorded"), std::string::npos) << run;
    EXPECT_EQ(list_folder(dir_ / "out-saved").size(), 1u);
  }
}

// Everything the service shows or keeps: replies, the history, the app log, the run's log,
// standard error and the data folder's files.
std::string everything_shown(const ServiceProcess& svc, const std::vector<std::string>& replies) {
  std::string all;
  for (const auto& r : replies)
    all += r + "\n";
  all += svc.get("/api/backup/runs")->body + "\n" + svc.get("/api/logs")->body + "\n";
  for (const auto& r : json::parse(svc.get("/api/backup/runs")->body))
    all += svc.get("/api/logs/" + r["id"].get<std::string>())->body + "\n";
  std::ifstream err(svc.stderr_file());
  all += std::string(std::istreambuf_iterator<char>(err), {});
  for (const char* file : {"runs.json", "logs/app.log"}) {
    std::ifstream in(svc.data_folder() / file);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

TEST_F(FaultsTest, NoPieceOfAPasswordLeavesTheService) {
  ServiceProcess svc(dir_.path());
  // The client library finds the string malformed and quotes the password it stumbled on.
  const json config = {{"databaseType", "PostgreSQL"},
                       {"useConnectionString", true},
                       {"connectionString", "postgresql://backup:Golf7%zz@127.0.0.1:1/shop"}};
  std::vector<std::string> replies;
  for (const char* endpoint : {"/api/test-connection", "/api/tables"}) {
    auto res = svc.post(endpoint, config);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_NE(res->body.find("percent-encoded"), std::string::npos) << res->body;  // the reason stays
    replies.push_back(res->body);
  }
  json request = {{"config", config},
                  {"selectedTables", {"public.t"}},
                  {"destinationPath", (dir_ / "out").string()},
                  {"options", json::object()}};
  start_run(svc, "malformed", request);
  const json run = wait_until_over(svc, "malformed");
  EXPECT_EQ(run["status"], "Failed") << run;
  EXPECT_NE(run["details"].get<std::string>().find("percent-encoded"), std::string::npos) << run;
  const std::string shown = everything_shown(svc, replies);
  for (const char* piece : {"Golf7", "%zz"})
    EXPECT_EQ(shown.find(piece), std::string::npos) << piece << " in:\n" << shown;
}

TEST_F(FaultsTest, AOneLetterPasswordHidesItselfAndNothingElse) {
  ServiceProcess svc(dir_.path());
  const json encrypted = {{"compression", "zip"}, {"encryption", {{"enabled", true}, {"password", "p"}}}};
  start_run(svc, "short-pw", request_for(db_, dir_ / "backups", encrypted));
  const json done = wait_until_over(svc, "short-pw");
  ASSERT_EQ(done["status"], "Completed") << done;
  EXPECT_EQ(done["details"], "Backup completed successfully: " + only_file(dir_ / "backups").string());

  json missing = request_for(db_, dir_ / "backups", encrypted);
  missing["selectedTables"] = {"nope"};
  start_run(svc, "short-pw-failed", missing);
  const json failed = wait_until_over(svc, "short-pw-failed");
  EXPECT_EQ(failed["details"], "Backup failed: The table \"nope\" does not exist in shop.db") << failed;

  // The password stood nowhere as a word of its own, so nothing was starred out.
  const std::string shown = everything_shown(svc, {});
  EXPECT_EQ(shown.find("***"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Backup of shop.db (SQLite) to "), std::string::npos) << shown;
}

// A run left Running in the history by a service that is gone, with its partial folder.
json orphan_run(const std::string& id, const fs::path& work) {
  return {{"id", id},
          {"databaseName", "shop.db"},
          {"databaseType", "SQLite"},
          {"startTime", "2026-12-23T07:00:00.000Z"},
          {"status", "Running"},
          {"progress", 40},
          {"type", "Manual"},
          {"details", "Exporting"},
          {"workFolder", work.string()},
          {"owner", "a-service-long-gone"}};
}

void write_json(const fs::path& file, const json& value) {
  fs::create_directories(file.parent_path());
  std::ofstream(file.string() + ".new") << value.dump();
  fs::rename(file.string() + ".new", file);
}

TEST_F(FaultsTest, TheServiceAnswersBeforeItClearsWhatAKilledRunLeft) {
  // A big partial folder: removing it takes far longer than the service needs to answer.
  const fs::path work = dir_ / "out" / ".kestro-partial-killed";
  for (int d = 0; d < 30; ++d) {
    fs::create_directories(work / std::to_string(d));
    for (int f = 0; f < 1000; ++f)
      ::close(::open((work / std::to_string(d) / std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0600));
  }
  write_json(dir_ / "data" / "kestro-api" / "runs.json", json::array({orphan_run("killed", work)}));

  ServiceProcess svc(dir_.path());  // returns at the first answer
  EXPECT_TRUE(fs::exists(work)) << "the service answered only once the folder was gone";
  EXPECT_EQ(run_named(svc, "killed")["status"], "Failed");
  for (int i = 0; i < 600 && fs::exists(work); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(FaultsTest, ATwinKilledMidRunIsSeenOverByTheOther) {
  const fs::path big = dir_ / "big.db";
  make_big_table(big, 400000);
  ServiceProcess a(dir_.path(), clock_env());
  ServiceProcess b(dir_.path(), clock_env());
  start_run(a, "long-a", request_for(big, dir_ / "out-a", {{"compression", "zip"}}));
  ASSERT_EQ(run_named(b, "long-a")["status"], "Running");
  a.kill_hard();
  // The other service sees the run's service gone, without a restart.
  json run;
  for (int i = 0; i < 100; ++i) {
    run = run_named(b, "long-a");
    if (run["status"] != "Running") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(run["status"], "Failed") << run;
  for (int i = 0; i < 200 && !list_folder(dir_ / "out-a").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(list_folder(dir_ / "out-a"), std::vector<std::string>{}) << "the partial folder stays";

  // Killed after its backup was saved and recorded, before its end was written: it is whole.
  const fs::path data = b.data_folder();
  const fs::path saved = dir_ / "out-w" / "shop_20261223_080000.zip";
  fs::create_directories(saved.parent_path());
  std::ofstream(saved) << "PK";
  json backups =
      fs::exists(data / "backups.json") ? json::parse(std::ifstream(data / "backups.json")) : json::array();
  backups.push_back({{"path", saved.string()},
                     {"folder", saved.parent_path().string()},
                     {"database", "shop"},
                     {"created", "2026-12-23T08:00:00.000Z"},
                     {"run", "whole"}});
  write_json(data / "backups.json", backups);
  json runs = json::parse(std::ifstream(data / "runs.json"));
  runs.push_back(orphan_run("whole", dir_ / "out-w" / ".kestro-partial-whole"));
  write_json(data / "runs.json", runs);
  run = run_named(b, "whole");
  EXPECT_EQ(run["status"], "Completed") << run;
  EXPECT_EQ(run["details"], "Backup completed successfully: " + saved.string());
  EXPECT_EQ(run["progress"], 100);
}

}  // namespace
}  // namespace kestro::testing
