// Schedules, saved credentials, logs, and what survives a restart.
#include "core/clock.hpp"
#include "service_fixture.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

// ---- schedules, credentials, logs, restart ----------------------------------------

TEST_F(ServiceTest, SchedulesAreSavedListedAndRemovedByName) {
  ServiceProcess svc(dir_.path());
  json request = backup_request(db_, dir_ / "out",
                                {{"schedule", {{"type", "weekly"}, {"time", "03:30"}}},
                                 {"encryption", {{"enabled", true}, {"password", "zip-secret-1"}}}});
  ASSERT_EQ(svc.post("/api/schedule", request)->status, 200);
  json named = request;
  named["config"] = {{"databaseType", "MySQL"}, {"database", "sales db"}, {"password", "mysql-secret-2"}};
  ASSERT_EQ(svc.post("/api/schedule", named)->status, 200);

  const json list = json::parse(svc.get("/api/schedules")->body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], request);
  EXPECT_EQ(list[1]["config"]["password"], "mysql-secret-2");

  const std::string kept = slurp(svc.data_folder() / "schedules.json");
  EXPECT_EQ(kept.find("zip-secret-1"), std::string::npos);
  EXPECT_EQ(kept.find("mysql-secret-2"), std::string::npos);
  EXPECT_NE(kept.find("desk-secret:v1:"), std::string::npos);

  // Saving again for the same database replaces its schedule.
  json daily = request;
  daily["options"]["schedule"]["type"] = "daily";
  ASSERT_EQ(svc.post("/api/schedule", daily)->status, 200);
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body).size(), 2u);

  EXPECT_EQ(svc.del("/api/schedules/sales%20db")->status, 200);
  EXPECT_EQ(svc.del("/api/schedules/sales%20db")->status, 404);
  EXPECT_EQ(svc.del("/api/schedules/" + uri_component(db_.string()))->status, 200);
  EXPECT_EQ(json::parse(svc.get("/api/schedules")->body), json::array());
}

TEST_F(ServiceTest, ScheduleFiresAtItsTime) {
  const fs::path clock = dir_ / "clock";
  auto set_clock = [&](long long unix_seconds) { set_test_clock(clock, unix_seconds); };
  const long long nine_59 = 1767607140;  // 2026-01-05T09:59:00Z
  set_clock(nine_59);
  ServiceProcess svc(dir_.path(), {{"KESTRO_API_TEST_CLOCK_FILE", clock.string()}});
  json request = backup_request(
      db_, dir_ / "out", {{"exportFormat", "native"}, {"schedule", {{"type", "daily"}, {"time", "10:00"}}}});
  ASSERT_EQ(svc.post("/api/schedule", request)->status, 200);

  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(json::parse(svc.get("/api/backup/runs")->body), json::array()) << "not due yet";

  set_clock(nine_59 + 65);
  json run;
  for (int i = 0; i < 200 && run.is_null(); ++i) {
    const json runs = json::parse(svc.get("/api/backup/runs")->body);
    if (!runs.empty()) run = runs[0];
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(run.is_null()) << "the schedule did not fire";
  EXPECT_EQ(run["type"], "Scheduled");
  run = wait_run(svc, run["id"]);
  EXPECT_EQ(run["status"], "Completed") << run.dump();
  EXPECT_EQ(list_folder(dir_ / "out"), std::vector<std::string>{"shop_20260105_100005.db"});

  // Once a day only.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(json::parse(svc.get("/api/backup/runs")->body).size(), 1u);
  set_clock(nine_59 + 86400 + 65);
  for (int i = 0; i < 200; ++i) {
    if (json::parse(svc.get("/api/backup/runs")->body).size() == 2u) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(json::parse(svc.get("/api/backup/runs")->body).size(), 2u);
}

// Daily schedules in a zone with summer time, through the nights the clock changes: each runs
// once that day. Berlin's clock goes back from 03:00 to 02:00 on 2026-10-25 and forward from
// 02:00 to 03:00 on 2026-03-29.
TEST_F(ServiceTest, DailyScheduleRunsOnceOnTheNightsTheClockChanges) {
  struct Night {
    long long evening;             // 20:00 UTC the day before
    long long midnight;            // 00:00 UTC
    std::vector<long long> steps;  // seconds after midnight
  };
  const Night nights[] = {
      // 00:00Z is 02:00 summer time, 01:00Z is 02:00 winter time again.
      {1792872000, 1792886400, {-5, 5, 1805, 3605, 5405, 7205, 10805}},
      // 01:00Z is 03:00 summer time: 02:00 and 02:30 never show.
      {1774728000, 1774742400, {-5, 5, 1805, 3605, 7205}},
  };
  for (const auto& night : nights) {
    TempDir dir;
    const fs::path clock = dir / "clock";
    set_test_clock(clock, night.evening);
    ServiceProcess svc(dir.path(), {{"KESTRO_API_TEST_CLOCK_FILE", clock.string()}, {"TZ", "Europe/Berlin"}});
    // Each schedule a file of its own, so that each has a name of its own, and a folder.
    for (const char* time : {"02:00", "02:30"}) {
      const std::string name = "at-" + std::string(time).erase(2, 1);
      fs::copy_file(db_, dir / (name + ".db"));
      json request = backup_request(dir / (name + ".db"), dir / name,
                                    {{"schedule", {{"type", "daily"}, {"time", time}}}});
      ASSERT_EQ(svc.post("/api/schedule", request)->status, 200);
    }
    for (long long t : night.steps) {
      set_test_clock(clock, night.midnight + t);
      std::this_thread::sleep_for(700ms);
    }
    std::map<std::string, int> runs;
    for (const auto& r : json::parse(svc.get("/api/backup/runs")->body)) {
      ++runs[r["databaseName"].get<std::string>()];
      EXPECT_EQ(wait_run(svc, r["id"])["status"], "Completed") << r;
    }
    EXPECT_EQ(runs, (std::map<std::string, int>{{"at-0200.db", 1}, {"at-0230.db", 1}})) << night.evening;
    EXPECT_EQ(list_folder(dir / "at-0200").size(), 1u);
    EXPECT_EQ(list_folder(dir / "at-0230").size(), 1u);
  }
}

TEST_F(ServiceTest, HistorySchedulesAndProfilesSurviveARestart) {
  std::string token;
  json schedule = backup_request(db_, dir_ / "out", {{"schedule", {{"type", "monthly"}, {"time", "01:00"}}}});
  json profile = {{"databaseType", "PostgreSQL"},
                  {"host", "db.local"},
                  {"port", "5432"},
                  {"username", "backup"},
                  {"password", "pg-secret-3"}};
  {
    ServiceProcess svc(dir_.path());
    token = svc.token();
    ASSERT_TRUE(stream_backup(svc, backup_request(db_, dir_ / "out")).back()["isComplete"].get<bool>());
    ASSERT_EQ(svc.post("/api/schedule", schedule)->status, 200);
    auto saved = svc.post("/api/credentials", profile);
    ASSERT_EQ(saved->status, 200);
    EXPECT_TRUE(json::parse(saved->body).contains("message"));
    svc.stop();
    const std::string kept = slurp(svc.data_folder() / "credentials.json");
    EXPECT_EQ(kept.find("pg-secret-3"), std::string::npos);
    for (const char* file :
         {"credentials.json", "schedules.json", "runs.json", "backups.json", "logs/app.log"}) {
      struct stat st {};
      ASSERT_EQ(::stat((svc.data_folder() / file).c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    struct stat st {};
    ASSERT_EQ(::stat(svc.data_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ServiceProcess again(dir_.path());
  EXPECT_NE(again.token(), token);
  const json runs = json::parse(again.get("/api/backup/runs")->body);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "Completed");
  EXPECT_EQ(json::parse(again.get("/api/schedules")->body), json::array({schedule}));
  EXPECT_EQ(json::parse(again.get("/api/credentials")->body), json::array({profile}));
  EXPECT_EQ(again.get("/api/logs/" + runs[0]["id"].get<std::string>())->status, 200);
}

TEST_F(ServiceTest, RunLogsLeaveWithTheirRunsFromTheHistory) {
  // A full history of 1,000 finished runs, each with its log, and the logs of two runs that
  // an older build kept after they had left the history.
  const fs::path data = dir_ / "data" / "kestro-api";
  fs::create_directories(data / "logs" / "runs");
  json history = json::array();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "kept" + std::to_string(i);
    history.push_back({{"id", id},
                       {"databaseName", "shop"},
                       {"databaseType", "SQLite"},
                       {"startTime", "2026-01-01T00:00:00.000Z"},
                       {"endTime", "2026-01-01T00:00:01.000Z"},
                       {"status", "Completed"},
                       {"progress", 100},
                       {"type", "Manual"},
                       {"details", "done"}});
    std::ofstream(data / "logs" / "runs" / (id + ".log")) << "line\n";
  }
  for (const char* gone : {"gone1", "gone2"})
    std::ofstream(data / "logs" / "runs" / (std::string(gone) + ".log")) << "old\n";
  std::ofstream(data / "runs.json") << history.dump();

  ServiceProcess svc(dir_.path());
  for (const char* gone : {"gone1", "gone2"})
    EXPECT_FALSE(fs::exists(data / "logs" / "runs" / (std::string(gone) + ".log")));
  EXPECT_TRUE(fs::exists(data / "logs" / "runs" / "kept0.log"));
  EXPECT_EQ(svc.get("/api/logs/kept0")->status, 200);

  // Two new runs push the two oldest out of the history, and their logs with them.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(stream_backup(svc, backup_request(db_, dir_ / "out")).back()["isComplete"].get<bool>());
  }
  EXPECT_EQ(json::parse(svc.get("/api/backup/runs")->body).size(), 1000u);
  for (const char* oldest : {"kept0", "kept1"}) {
    EXPECT_FALSE(fs::exists(data / "logs" / "runs" / (std::string(oldest) + ".log"))) << oldest;
    EXPECT_EQ(svc.get(std::string("/api/logs/") + oldest)->status, 404);
  }
  EXPECT_TRUE(fs::exists(data / "logs" / "runs" / "kept2.log"));
  std::size_t logs = 0;
  for (const auto& entry : fs::directory_iterator(data / "logs" / "runs"))
    logs += entry.path().extension() == ".log";
  EXPECT_EQ(logs, 1000u);
}

TEST_F(ServiceTest, RunCutOffByAKillIsFailedAfterRestartAndItsPartialRemoved) {
  make_big_table(db_, 1500000);
  const fs::path dest = dir_ / "out";
  {
    ServiceProcess svc(dir_.path());
    ASSERT_EQ(
        svc.post("/api/backup?runId=cut", backup_request(db_, dest, {{"compression", "zip"}}))->status / 100,
        2);
    for (int i = 0; i < 1000 && list_folder(dest).empty(); ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(list_folder(dest).empty());
    // Long enough alive to have been marked so after the run started.
    std::this_thread::sleep_for(1500ms);
    svc.kill_hard();  // as the shell's Quit ends it
    EXPECT_FALSE(list_folder(dest).empty()) << "the partial files are still there";
  }
  const auto killed = std::chrono::system_clock::now();
  std::this_thread::sleep_for(2500ms);
  ServiceProcess again(dir_.path());
  const json run = find_run(again, "cut");
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["status"], "Failed");
  EXPECT_NE(run["details"].get<std::string>().find("stopped before"), std::string::npos);
  // Removed while the service already answers.
  for (int i = 0; i < 300 && !list_folder(dest).empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(list_folder(dest).empty()) << ::testing::PrintToString(list_folder(dest));
  // Its end is the last time its service was known alive, not the start of the next one.
  ASSERT_TRUE(run.contains("endTime")) << run.dump();
  const auto ended = kestro::service::parse_iso_utc(run["endTime"].get<std::string>()).value();
  const auto started = kestro::service::parse_iso_utc(run["startTime"].get<std::string>()).value();
  EXPECT_GE(ended, started) << run.dump();
  EXPECT_LE(ended, killed) << run.dump();
  EXPECT_GE(ended, killed - 2500ms) << run.dump();
}

TEST_F(ServiceTest, RunOfAServiceNeverSeenAliveAfterItsStartShowsNoEnd) {
  // A history a killed service left, its instance file gone with it: nothing tells when it ended.
  const fs::path data = dir_ / "data" / "kestro-api";
  fs::create_directories(data);
  std::ofstream(data / "runs.json")
      << R"([{"id":"lost","databaseName":"shop","databaseType":"SQLite",)"
         R"("startTime":"2026-12-16T08:00:00.000Z","status":"Running","progress":40,)"
         R"("type":"Manual","details":"Exporting","owner":"gone0000"}])";
  ServiceProcess svc(dir_.path());
  const json run = find_run(svc, "lost");
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["status"], "Failed");
  EXPECT_FALSE(run.contains("endTime")) << run.dump();
}

TEST_F(ServiceTest, DamagedKeptFilesDoNotStopTheService) {
  const fs::path data = dir_ / "data" / "kestro-api";
  fs::create_directories(data);
  std::ofstream(data / "runs.json")
      << R"([{"id":"ok1","status":"Completed","progress":100},{"id":5},"junk",{"id":"x","progress":"lots"}])";
  std::ofstream(data / "schedules.json")
      << R"([{"request":{"nope":1}},"x",{"request":{"config":{"databaseType":"SQLite","filePath":"/x.db"}}}])";
  std::ofstream(data / "credentials.json") << "not json at all";
  ServiceProcess svc(dir_.path());
  const json runs = json::parse(svc.get("/api/backup/runs")->body);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], "ok1");
  const json schedules = json::parse(svc.get("/api/schedules")->body);
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0]["config"]["filePath"], "/x.db");
  EXPECT_EQ(json::parse(svc.get("/api/credentials")->body), json::array());
  // And it goes on working.
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dir_ / "out")).back()["isComplete"].get<bool>());
}

TEST_F(ServiceTest, LogsAreKeptSavedAndFreeOfSecrets) {
  ServiceProcess svc(dir_.path());
  json request = backup_request(
      db_, dir_ / "out",
      {{"compression", "zip"}, {"encryption", {{"enabled", true}, {"password", "zip-secret-9"}}}});
  request["config"]["password"] = "db-secret-8";
  ASSERT_TRUE(stream_backup(svc, request).back()["isComplete"].get<bool>());
  ASSERT_EQ(svc.post("/api/credentials", {{"databaseType", "MySQL"}, {"password", "db-secret-7"}})->status,
            200);
  ASSERT_EQ(svc.post_text("/api/tables", "{broken")->status, 400);

  const std::string logs = json::parse(svc.get("/api/logs")->body)["logs"];
  EXPECT_NE(logs.find("Backup completed"), std::string::npos);
  const fs::path saved = dir_ / "saved.log";
  auto res = svc.post("/api/logs/save", {{"path", saved.string()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(slurp(saved).find("Backup completed"), std::string::npos);

  std::string everything = slurp(svc.stderr_file()) + slurp(dir_ / "service.stdout");
  for (const auto& e : fs::recursive_directory_iterator(svc.data_folder() / "logs")) {
    if (e.is_regular_file()) everything += slurp(e.path());
  }
  for (const std::string& secret :
       {svc.token(), std::string("zip-secret-9"), std::string("db-secret-8"), std::string("db-secret-7")}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << "a secret reached a log";
  }
}

// The user's key is opened for the first secret that is kept, not at start. A key that cannot
// be opened fails what needs it and never costs a kept schedule.
TEST_F(ServiceTest, TheUserKeyIsOpenedOnlyForAKeptSecret) {
  const fs::path key_file = dir_ / "data" / "kestro" / "user.key";
  const json weekly = {{"schedule", {{"type", "weekly"}, {"time", "03:30"}}}};
  json sealed_request = backup_request(db_, dir_ / "out", weekly);
  sealed_request["options"]["encryption"] = {{"enabled", true}, {"password", "zip-secret-5"}};
  sealed_request["config"]["filePath"] = (dir_ / "other.db").string();
  {
    ServiceProcess svc(dir_.path());
    ASSERT_EQ(svc.post("/api/schedule", backup_request(db_, dir_ / "out", weekly))->status, 200);
    ASSERT_EQ(svc.get("/api/schedules")->status, 200);
    ASSERT_EQ(svc.get("/api/credentials")->status, 200);
    EXPECT_FALSE(fs::exists(key_file)) << "the key was opened with no secret to keep";
    ASSERT_EQ(svc.post("/api/schedule", sealed_request)->status, 200);
    EXPECT_TRUE(fs::exists(key_file));
  }
  const fs::path schedules = dir_ / "data" / "kestro-api" / "schedules.json";
  const std::string kept = slurp(schedules);

  // The key is lost: a start that has to open a kept secret stops with the reason, and the
  // schedules stay as they were.
  { std::ofstream(key_file, std::ios::trunc) << "not a key\n"; }
  const std::map<std::string, std::string> env = {{"HOME", dir_.path().string()},
                                                  {"XDG_DATA_HOME", (dir_ / "data").string()}};
  const auto r = run_program(
      {KESTRO_API_EXE, "--port", std::to_string(free_port()), "--token", "abcdefghijklmnopqrstuvwxyz012345"},
      env, 10000);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("kestro-api: "), std::string::npos) << r.err;
  EXPECT_EQ(slurp(schedules), kept);

  // With no kept secret the service serves as ever, and only keeping one fails.
  fs::rename(schedules, dir_ / "schedules.kept");
  ServiceProcess svc(dir_.path());
  EXPECT_EQ(svc.get("/api/schedules")->body, "[]");
  const auto refused = svc.post("/api/credentials", {{"databaseType", "MySQL"}, {"password", "db-secret-6"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "kestro-api" / "credentials.json"));
  ASSERT_TRUE(stream_backup(svc, backup_request(db_, dir_ / "out")).back()["isComplete"].get<bool>());
}

}  // namespace
