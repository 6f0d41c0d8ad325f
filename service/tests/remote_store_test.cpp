// The suite every destination runs: backups to a local folder and to remote stores, and the
// Connect test of the remote ones, against real FTP, SFTP and S3-compatible servers that the
// suite starts on loopback ports and reads back from their own disks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "remote_servers.hpp"
#include "test_support.hpp"

namespace {

using namespace kestro::testing;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One service and the three servers for the whole suite.
struct World {
  TempDir dir;
  std::unique_ptr<TestStore> local, ftp, ftps, sftp, s3;
  std::unique_ptr<ServiceProcess> service;
  fs::path db, other_db, clock;

  World() {
    const fs::path home = dir / "service";
    fs::create_directories(home);
    local = make_local_store(dir.path());
    ftp = make_ftp_store(dir.path());
    sftp = make_sftp_store(dir.path(), home);
    s3 = make_s3_store(dir.path());
    if (::getuid() == 0) {
      ftps = make_ftps_store(dir.path());
      ftps->start();
    }
    ftp->start();
    sftp->start();
    s3->start();
    db = dir / "shop.db";
    make_fixture(db);
    other_db = dir / "other.db";
    make_fixture(other_db);
    clock = dir / "clock";
    set_clock(1'800'000'000);
    std::map<std::string, std::string> env = {{"KESTRO_API_TEST_CLOCK_FILE", clock.string()}};
    // The FTPS server's own certificate is the one the service trusts.
    if (ftps) env["SSL_CERT_FILE"] = ftps_certificate(*ftps).string();
    service = std::make_unique<ServiceProcess>(home, env);
  }
  void set_clock(long long unix_seconds) { set_test_clock(clock, unix_seconds); }
  TestStore& store(const std::string& provider) {
    return provider == "local"  ? *local
           : provider == "ftp"  ? *ftp
           : provider == "ftps" ? *ftps
           : provider == "sftp" ? *sftp
                                : *s3;
  }
};

World* world = nullptr;

// The servers start once for the whole program and are ended by their pids at its end.
class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { world = new World(); }
  void TearDown() override {
    delete world;
    world = nullptr;
  }
};
const auto* const world_environment = ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

// The options of a backup to `store`; a local folder is given as the request's destinationPath.
json cloud_options(TestStore& store, json extra = json::object(), json creds_changes = json::object()) {
  json creds = store.credentials();
  for (auto& [k, v] : creds_changes.items())
    creds[k] = v;
  json o = store.provider() == "local" ? json{{"destinationType", "local"}}
                                       : json{{"destinationType", "cloud"},
                                              {"cloudProvider", store.provider()},
                                              {"cloudCredentials", creds}};
  for (auto& [k, v] : extra.items())
    o[k] = v;
  return o;
}

const json kFixtureTables = {"customers", "orders", "audit", "it's a table"};

json backup_request(const fs::path& db, json options, json tables = kFixtureTables) {
  const bool local = options.value("destinationType", "") == "local";
  return {{"config", sqlite_config(db)},
          {"selectedTables", tables},
          {"destinationPath", local ? world->local->folder().string() : ""},
          {"exportFormat", options.value("exportFormat", "data")},
          {"options", options}};
}

// Runs a streamed backup; returns its events.
std::vector<json> run_backup(const json& request) {
  auto res = world->service->post("/api/backup", request);
  EXPECT_TRUE(res);
  if (!res) return {};
  return events_of(res->body);
}

json last(const std::vector<json>& events) { return events.empty() ? json::object() : events.back(); }

std::vector<std::string> local_leftovers() { return list_folder(world->service->data_folder() / "uploads"); }

class DestinationTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "ftps" && !world->ftps) GTEST_SKIP() << "vsftpd must start as root";
    store().clear();
    world->set_clock(1'800'000'000);
  }
  TestStore& store() { return world->store(GetParam()); }
  bool remote() const { return GetParam() != "local"; }
};

INSTANTIATE_TEST_SUITE_P(Stores, DestinationTest, ::testing::Values("local", "ftp", "ftps", "sftp", "s3"),
                         [](const auto& info) { return info.param; });

// ---- the Connect test ------------------------------------------------------------

TEST_P(DestinationTest, ConnectTestLogsInWritesAndTellsWhatIsWrong) {
  if (!remote()) GTEST_SKIP() << "the Connect test is one of remote stores";
  const std::string p = GetParam();
  struct Case {
    std::string what;
    json creds_changes;
    int status;
    std::string message;  // part of the reply's message
  };
  std::vector<Case> cases = {
      {"right", {}, 200, "Connection successful"},
      {"unknown host",
       {{"host", p == "s3" ? "http://no-such-host.invalid" : "no-such-host.invalid"}},
       502,
       "Unknown host"},
      {"refused",
       {{"host", p == "s3" ? "http://127.0.0.1:" + std::to_string(free_port()) : "127.0.0.1"},
        {"port", std::to_string(free_port())}},
       502,
       "refused"},
      {"no host", {{"host", p == "s3" ? "http://" : ""}}, 400, ""},
  };
  // Typed text never changes what a command or an address does.
  if (p == "s3") {
    cases.push_back({"another protocol", {{"host", "file:///etc"}}, 400, "http:// or https://"});
    cases.push_back({"a path in the endpoint",
                     {{"host", "http://127.0.0.1/other-bucket?x="}},
                     400,
                     "not a valid address"});
  } else {
    cases.push_back({"a command in the path", {{"path", "/backups\r\nDELE x"}}, 400, "line breaks"});
    cases.push_back({"a login in the host", {{"host", "user@127.0.0.1"}}, 400, "not a valid host"});
  }
  if (p == "ftps") {
    cases.push_back({"missing folder", {{"path", "/no-such-folder"}}, 502, "does not exist"});
  }
  if (p == "ftp") {
    cases.push_back({"wrong password", {{"password", "not-the-password"}}, 502, "Wrong login"});
    cases.push_back({"missing folder", {{"path", "/no-such-folder"}}, 502, "does not exist"});
    cases.push_back(
        {"read-only user", {{"username", "reader"}, {"password", "read-pass"}}, 502, "No write permission"});
  } else if (p == "sftp") {
    // Without a password the user's own key logs in (the first case); with one, the password.
    cases.push_back({"password", {{"password", kSftpPassword}}, 200, "Connection successful"});
    cases.push_back({"wrong password", {{"password", "not-the-password"}}, 502, "Wrong login"});
    cases.push_back({"missing folder", {{"path", "/no-such-folder-kestro"}}, 502, "does not exist"});
  } else if (p == "s3") {
    cases.push_back({"wrong secret", {{"secretKey", "not-the-secret"}}, 502, "Wrong login"});
    cases.push_back({"unknown key", {{"accessKey", "SOMEONEELSE"}}, 502, "Wrong login"});
    cases.push_back({"missing bucket", {{"bucket", "no-such-bucket"}}, 502, "does not exist"});
  }
  for (const auto& c : cases) {
    const json options = cloud_options(store(), json::object(), c.creds_changes);
    auto res = world->service->post("/api/test-cloud-connection", options);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    const std::string message = json::parse(res->body).value("message", "");
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    for (const char* secret : {"password", "secretKey"}) {
      const std::string s = options["cloudCredentials"].value(secret, "");
      if (!s.empty()) {
        EXPECT_EQ(message.find(s), std::string::npos) << c.what << " shows the " << secret;
      }
    }
  }
  // The probe file is gone again.
  EXPECT_TRUE(store().files().empty()) << ::testing::PrintToString(store().files());
  const std::string log = json::parse(world->service->get("/api/logs")->body)["logs"];
  for (const char* secret :
       {"ftp-secret-pass", "s3-secret-key-42", "not-the-secret", "not-the-password", kSftpPassword}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows " << secret;
  }
}

TEST(RemoteStores, AnFtpsCertificateNobodyVouchesForIsRefused) {
  if (!world->ftps) GTEST_SKIP() << "vsftpd must start as root";
  TempDir dir;
  ServiceProcess svc(dir.path());  // without the test's certificate among those it trusts
  auto res = svc.post("/api/test-cloud-connection", cloud_options(*world->ftps));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_NE(res->body.find("not trusted"), std::string::npos) << res->body;
}

TEST(RemoteStores, WithoutReachableSignInServiceTheyStayUnsupported) {
  TempDir dir;
  ServiceProcess svc(dir.path());
  for (const char* provider : {"onedrive", "gdrive", "mega"}) {
    auto res = svc.post("/api/test-cloud-connection", {{"cloudProvider", provider}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501) << provider;
    EXPECT_NE(res->body.find("not supported"), std::string::npos) << res->body;
  }
}

// ---- backups ---------------------------------------------------------------------

ProgramResult extract(const fs::path& archive, const fs::path& into, const std::string& compression) {
  fs::create_directories(into);
  if (compression == "zip")
    return run_program({"/usr/bin/unzip", "-q", archive.string(), "-d", into.string()});
  if (compression == "gzip")
    return run_program({"/usr/bin/tar", "xzf", archive.string(), "-C", into.string()});
  return run_program({"/usr/bin/7z", "x", "-y", "-o" + into.string(), archive.string()}, {}, 60000);
}

TEST_P(DestinationTest, EachCompressionIsUploadedWholeAndReadsBack) {
  // The same backup into a local folder is what every upload must hold, file for file.
  TempDir local;
  const json local_request = {{"config", sqlite_config(world->db)},
                              {"selectedTables", kFixtureTables},
                              {"destinationPath", local.path().string()},
                              {"exportFormat", "data"},
                              {"options", {{"appendTimestamp", false}}}};
  ASSERT_TRUE(last(run_backup(local_request)).value("isComplete", false));
  const fs::path reference = local / "shop";
  const auto reference_files = list_folder(reference);
  ASSERT_FALSE(reference_files.empty());

  struct Case {
    std::string compression, name;
  };
  for (const Case& c : {Case{"none", "shop"}, Case{"zip", "shop.zip"}, Case{"gzip", "shop.tar.gz"},
                        Case{"7zip", "shop.7z"}}) {
    SCOPED_TRACE(c.compression);
    store().clear();
    const auto events = run_backup(backup_request(
        world->db, cloud_options(store(), {{"compression", c.compression}, {"appendTimestamp", false}})));
    ASSERT_TRUE(last(events).value("isComplete", false)) << last(events).dump();
    EXPECT_NE(last(events)["status"].get<std::string>().find(c.name), std::string::npos)
        << last(events).dump();
    // The upload had progress of its own, and it only ever went up.
    bool uploading = false;
    int before = 0;
    for (const auto& e : events) {
      uploading = uploading || e["status"].get<std::string>().find("Uploading") != std::string::npos;
      EXPECT_GE(e["progress"].get<int>(), before);
      before = e["progress"].get<int>();
    }
    EXPECT_EQ(uploading, remote());

    TempDir got;
    const auto files = store().files();
    if (c.compression == "none") {
      std::vector<std::string> expected;
      for (const auto& f : reference_files)
        expected.push_back("shop/" + f);
      EXPECT_EQ(files, expected);
      for (const auto& f : reference_files) {
        EXPECT_TRUE(store().read("shop/" + f) == slurp(reference / f)) << f;
      }
    } else {
      ASSERT_EQ(files, std::vector<std::string>{c.name});
      std::ofstream(got / c.name, std::ios::binary) << store().read(c.name);
      const auto r = extract(got / c.name, got / "out", c.compression);
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(list_folder(got / "out"), reference_files);
      for (const auto& f : reference_files)
        EXPECT_TRUE(slurp(got / "out" / f) == slurp(reference / f)) << f;
    }
    EXPECT_TRUE(local_leftovers().empty()) << ::testing::PrintToString(local_leftovers());
  }
}

TEST_P(DestinationTest, NamesFollowTheTimeStampAndOverwriteRules) {
  // A database of its own, so that no earlier test's backup of the same name counts.
  TempDir dir;
  const fs::path db = dir / ("names-" + GetParam() + ".db");
  make_fixture(db);
  const std::string shop = "names-" + GetParam();
  const json zip = {{"compression", "zip"}};
  auto run = [&](json extra) {
    json o = zip;
    for (auto& [k, v] : extra.items())
      o[k] = v;
    const auto e = last(run_backup(backup_request(db, cloud_options(store(), o))));
    EXPECT_TRUE(e.value("isComplete", false)) << e.dump();
  };
  // With the time stamp: the local time of the run (TZ=UTC) in the name.
  run({});
  EXPECT_EQ(store().files(), std::vector<std::string>{shop + "_20270115_080000.zip"});
  store().clear();

  // Without overwrite nothing on the store is replaced; with it only the service's own
  // earlier backup, never a file of somebody else under the backup's name. A local folder
  // replaces a plain file of the name, in one rename.
  const std::vector<std::string> three = {shop + ".zip", shop + "_2.zip", shop + "_3.zip"};
  store().write(shop + ".zip", "not ours");
  run({{"appendTimestamp", false}});
  run({{"appendTimestamp", false}});
  EXPECT_EQ(store().files(), three);
  store().write(shop + "_2.zip", "changed by hand since");
  run({{"appendTimestamp", false}, {"overwrite", true}});
  run({{"appendTimestamp", false}, {"overwrite", true}});
  EXPECT_EQ(store().files(), three);
  if (remote()) {
    EXPECT_TRUE(store().read(shop + ".zip") == "not ours");
    EXPECT_TRUE(store().read(shop + "_2.zip").starts_with("PK")) << "the own backup is replaced in place";
  } else {
    EXPECT_TRUE(store().read(shop + ".zip").starts_with("PK")) << "the file of the name is replaced";
    EXPECT_TRUE(store().read(shop + "_2.zip") == "changed by hand since");
  }
}

TEST_P(DestinationTest, RetentionDeletesOnlyOwnOlderBackupsOfTheSameDatabase) {
  const json options = {{"compression", "zip"}, {"retention", {{"enabled", true}, {"days", 7}}}};
  auto run = [&](const fs::path& db) {
    const auto e = last(run_backup(backup_request(db, cloud_options(store(), options))));
    EXPECT_TRUE(e.value("isComplete", false)) << e.dump();
  };
  run(world->db);        // 2027-01-15
  run(world->other_db);  // another database, as old
  store().write("shop_20200101_000000.zip", "somebody else's, older still");
  world->set_clock(1'800'000'000 + 3 * 86400);
  run(world->db);  // 3 days later: nothing is old enough
  EXPECT_EQ(store().files().size(), 4u) << ::testing::PrintToString(store().files());
  world->set_clock(1'800'000'000 + 10 * 86400);
  run(world->db);  // 10 days later: the first one goes
  EXPECT_EQ(store().files(),
            (std::vector<std::string>{"other_20270115_080000.zip", "shop_20200101_000000.zip",
                                      "shop_20270118_080000.zip", "shop_20270125_080000.zip"}));
}

// Waits until the run's details say it is uploading.
bool wait_uploading(const std::string& run_id) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto res = world->service->get("/api/backup/runs");
    if (res) {
      for (const auto& r : json::parse(res->body)) {
        if (r["id"] == run_id && r["details"].get<std::string>().find("Uploading") != std::string::npos &&
            r["progress"].get<int>() >= 75) {
          return true;
        }
        if (r["id"] == run_id && r["status"] != "Running") return false;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

json wait_finished(const std::string& run_id) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto res = world->service->get("/api/backup/runs");
    if (res) {
      for (const auto& r : json::parse(res->body)) {
        if (r["id"] == run_id && r["status"] != "Running") return r;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

TEST_P(DestinationTest, AFailedOrStoppedUploadLeavesNothingUnderTheFinalName) {
  if (!remote()) GTEST_SKIP() << "a local folder takes the backup in one rename, with no upload to break";
  TempDir dir;
  const fs::path big = dir / "big.db";
  make_big_table(big, 80000);  // a few MB: seconds at the slowed pace
  struct Case {
    std::string what;
    bool kill_server;
  };
  for (const Case& c : {Case{"stopped by the operator", false}, Case{"server gone", true}}) {
    SCOPED_TRACE(c.what);
    store().stop();
    store().start(true);
    store().clear();
    const std::string id = "up" + std::to_string(c.kill_server);
    json request = backup_request(
        big, cloud_options(store(), {{"exportFormat", "native"}, {"appendTimestamp", false}}), {"big"});
    auto res = world->service->post("/api/backup?runId=" + id + GetParam(), request);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    ASSERT_TRUE(wait_uploading(id + GetParam()));
    if (c.kill_server) {
      store().kill_hard();
    } else {
      world->service->post("/api/backup/stop/" + id + GetParam(), json::object());
    }
    const json run = wait_finished(id + GetParam());
    ASSERT_FALSE(run.is_null());
    EXPECT_EQ(run["status"], c.kill_server ? "Failed" : "Stopped") << run.dump();
    for (const auto& f : store().files()) {
      // The test S3 server writes an object's bytes in place as they come, so after its crash
      // a part is on its disk; S3 itself never shows an object before it is whole.
      if (GetParam() != "s3" || !c.kill_server) {
        EXPECT_NE(f, "big.db") << "a part under the final name";
      }
      // A stopped upload is cleaned up on the store; after a crash a temporary name may stay.
      if (!c.kill_server) ADD_FAILURE() << "left on the store: " << f;
    }
    EXPECT_TRUE(local_leftovers().empty()) << ::testing::PrintToString(local_leftovers());
  }
  store().stop();
  store().start(false);
}

std::string status_of(const std::string& run_id) {
  auto res = world->service->get("/api/backup/runs");
  if (!res) return "";
  for (const auto& r : json::parse(res->body)) {
    if (r["id"] == run_id) return r["status"];
  }
  return "";
}

TEST_P(DestinationTest, AGoodRunRemovesWhatRunsThatAreOverLeftAndNothingElse) {
  if (GetParam() == "s3") GTEST_SKIP() << "S3 writes an object under its final name only";
  const std::string p = GetParam();
  TempDir dir;
  const fs::path big = dir / "big.db";
  make_big_table(big, 300000);  // some 20 MB: far longer than a small backup at the slowed pace
  const json options = cloud_options(store(), {{"exportFormat", "native"}, {"appendTimestamp", false}});
  auto start = [&](const std::string& id) {
    auto res = world->service->post("/api/backup?runId=" + id, backup_request(big, options, {"big"}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
  };
  auto with = [&](const std::string& part) {
    std::vector<std::string> out;
    for (const auto& f : store().files()) {
      if (f.find(part) != std::string::npos) out.push_back(f);
    }
    return out;
  };
  const std::string killed = "killed-" + p, running = "running-" + p;
  // What the good run must remove and what it must leave: those a run made, and those written
  // here as a run or somebody else would have.
  std::vector<std::string> gone, kept, written_gone, written_kept;
  if (remote()) {
    // A run that is over and left a part: its store was killed mid-upload.
    store().stop();
    store().start(true);
    start(killed);
    ASSERT_TRUE(wait_uploading(killed));
    store().kill_hard();
    ASSERT_EQ(wait_finished(killed).value("status", ""), "Failed");
    gone = with(".kestro-part-" + killed);
    ASSERT_EQ(gone.size(), 1u) << ::testing::PrintToString(store().files());
    store().start(true);
    // A run still uploading: its part is no leftover.
    start(running);
    ASSERT_TRUE(wait_uploading(running));
    kept = with(".kestro-part-" + running);
    ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(store().files());
    // A folder's part, and a replaced backup set aside whose successor holds the name, go; a
    // replaced backup that is the only copy, a part of a run nobody knows and names that only
    // look alike stay.
    written_gone = {".shop.kestro-part-" + killed + "/customers.csv", ".big.db.kestro-old-" + killed};
    written_kept = {"big.db", ".lost.db.kestro-old-" + killed, ".big.db.kestro-part-nobody",
                    "big.db.kestro-part-" + killed, ".big.db.kestro-part-" + killed + ".txt"};
  } else {
    // A finished run whose work folder is there (as after a kill the service never saw).
    start(killed);
    ASSERT_EQ(wait_finished(killed).value("status", ""), "Completed");
    written_gone = {".kestro-partial-" + killed + "/content/big.db"};
    written_kept = {".kestro-partial-nobody/content/big.db", "kestro-partial-" + killed + "/big.db",
                    ".kestro-partial-" + killed + ".txt/big.db"};
  }
  for (const auto& f : written_gone) {
    store().write(f, "left behind");
    gone.push_back(f);
  }
  for (const auto& f : written_kept) {
    store().write(f, "not a leftover");
    kept.push_back(f);
  }

  const auto e =
      last(run_backup(backup_request(world->db, cloud_options(store(), {{"compression", "zip"}}))));
  ASSERT_TRUE(e.value("isComplete", false)) << e.dump();
  if (remote()) {
    EXPECT_EQ(status_of(running), "Running") << "the run ended before the check could count";
  }
  const auto files = store().files();
  for (const auto& f : gone)
    EXPECT_EQ(std::count(files.begin(), files.end(), f), 0) << f << " stayed";
  for (const auto& f : kept)
    EXPECT_EQ(std::count(files.begin(), files.end(), f), 1) << f << " was removed";

  if (remote()) {
    world->service->post("/api/backup/stop/" + running, json::object());
    EXPECT_EQ(wait_finished(running).value("status", ""), "Stopped");
    store().stop();
    store().start(false);
  }
}

TEST(RemoteStores, ReplacingAnS3FolderBackupKeepsTheObjectsBesideIt) {
  // The test server answers listings two keys a page: every listing here takes pages.
  TestStore& s3 = *world->s3;
  s3.clear();
  TempDir dir;
  const fs::path db = dir / "ledger.db";
  make_fixture(db);
  auto backup = [&](const json& tables) {
    const json options =
        cloud_options(s3, {{"compression", "none"}, {"appendTimestamp", false}, {"overwrite", true}});
    const auto e = last(run_backup(backup_request(db, options, tables)));
    EXPECT_TRUE(e.value("isComplete", false)) << e.dump();
  };
  backup({"customers"});
  const auto small = s3.files();
  ASSERT_GE(small.size(), 2u) << ::testing::PrintToString(small);
  backup(kFixtureTables);
  ASSERT_GT(s3.files().size(), small.size() + 2) << ::testing::PrintToString(s3.files());

  // Somebody else's objects beside the folder: one named exactly like it, and some whose names
  // the listing must carry as XML entities. One put into the folder goes with the old folder.
  const std::vector<std::string> beside = {"ledger", "ledger & <co>'s \"notes\".txt", "ledger_2 & co"};
  for (const auto& name : beside)
    s3.write(name, "somebody else's");
  s3.write("ledger/it's & <odd>.csv", "in the old folder");
  backup({"customers"});
  std::vector<std::string> expected = small;
  expected.insert(expected.end(), beside.begin(), beside.end());
  std::sort(expected.begin(), expected.end());
  auto files = s3.files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, expected);
  for (const auto& name : beside)
    EXPECT_TRUE(s3.read(name) == "somebody else's") << name;
}

// ---- SFTP host keys and secrets at rest --------------------------------------------

TEST(SftpHostKeys, TheFirstKeyIsKeptAndAChangedOneRefused) {
  TestStore& sftp = *world->sftp;
  auto connect = [&] { return world->service->post("/api/test-cloud-connection", cloud_options(sftp)); };
  auto first = connect();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const fs::path known = world->service->data_folder() / "known_hosts";
  struct stat st {};
  ASSERT_EQ(::stat(known.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string remembered = slurp(known);
  EXPECT_NE(remembered.find("ssh-ed25519"), std::string::npos) << remembered;

  change_sftp_host_key(sftp);
  auto second = connect();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 502);
  EXPECT_NE(second->body.find("host key"), std::string::npos) << second->body;
  EXPECT_NE(second->body.find("changed"), std::string::npos) << second->body;
  const auto e = last(run_backup(backup_request(world->db, cloud_options(sftp))));
  EXPECT_TRUE(e.value("isError", false));
  EXPECT_NE(e["status"].get<std::string>().find("host key"), std::string::npos) << e.dump();
  EXPECT_TRUE(sftp.files().empty());
  EXPECT_EQ(slurp(known), remembered) << "the changed key must not replace the first one";

  // Once the operator removes the old line, the new key is taken.
  fs::remove(known);
  auto third = connect();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200) << third->body;
}

TEST(RemoteSecrets, AScheduleKeepsTheStoreSecretsSealed) {
  json request = backup_request(
      world->db, cloud_options(*world->s3, {{"schedule", {{"type", "daily"}, {"time", "03:00"}}}}));
  request["options"]["cloudCredentials"]["password"] = "ftp-secret-pass";
  auto res = world->service->post("/api/schedule", request);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string kept = slurp(world->service->data_folder() / "schedules.json");
  EXPECT_EQ(kept.find("s3-secret-key-42"), std::string::npos);
  EXPECT_EQ(kept.find("ftp-secret-pass"), std::string::npos);
  auto list = world->service->get("/api/schedules");
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("s3-secret-key-42"), std::string::npos) << "handed back to the page as saved";
  world->service->del("/api/schedules/" + world->db.string());
}

}  // namespace
