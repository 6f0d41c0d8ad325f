#include "state/data_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "core/errors.hpp"
#include "engines/registry.hpp"
#include "test_support/sandbox.hpp"

namespace ks = kestro::service;

namespace {

// While it lives, the process cannot open another descriptor: every open fails with EMFILE,
// as it does in a service whose connections took them all.
// The sanitizers' runtimes open files of their own while an exception is thrown, and stop the
// program when they cannot: under them these cases cannot run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    for (int fd = 0; fd < 65536; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ::setrlimit(RLIMIT_NOFILE, &low);
    // Every free number below the limit taken too.
    for (int fd = ::dup(2); fd >= 0; fd = ::dup(2))
      taken_.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (int fd : taken_)
      ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

ks::BackupRequest schedule_of(const std::string& database) {
  ks::ojson r = {{"config", {{"databaseType", "PostgreSQL"}, {"database", database}, {"password", "pw"}}},
                 {"selectedTables", ks::ojson::array({"t"})},
                 {"destinationPath", "/tmp/out"},
                 {"options", {{"schedule", {{"type", "daily"}, {"time", "03:00"}}}}}};
  return ks::read_backup_request(r);
}

class DataFolderTest : public ::testing::Test {
 protected:
  DataFolderTest()
      : protector_(kestro::userkey::Options{false, dir_.path() / "user.key"}), logs_(dir_.path() / "logs") {}
  std::unique_ptr<ks::DataFolder> open() {
    return std::make_unique<ks::DataFolder>(dir_.path() / "data", protector_, logs_);
  }
  test_support::TempDir dir_{"kestro-data-folder"};
  kestro::userkey::DeferredProtector protector_;
  ks::Logs logs_;
};

TEST_F(DataFolderTest, AFileThatCannotBeReadIsNeverTakenForAnEmptyOne) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  const auto file = dir_.path() / "some.json";
  EXPECT_FALSE(ks::read_file(file).has_value());  // missing: nothing
  ks::write_file_atomic(file, "[1]");
  {
    NoDescriptorsLeft exhausted;
    EXPECT_THROW(ks::read_file(file), ks::ServiceError);
  }
  EXPECT_EQ(ks::read_file(file).value(), "[1]");
}

// Every list of the data folder: a change made while its file cannot be read fails, and what the
// file held is all there afterwards, with the change made once the file can be read again.
TEST_F(DataFolderTest, AChangeThatCannotReadItsFileFailsAndLosesNothing) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  struct List {
    const char* name;
    std::function<void(ks::DataFolder&, int)> add;
    std::function<std::size_t(ks::DataFolder&)> count;
  };
  const List lists[] = {
      {"credentials",
       [](ks::DataFolder& f, int i) {
         const std::string kind = ks::database_kinds().at(static_cast<std::size_t>(i)).name;
         f.save_credential(ks::ConnectionConfig::from_json({{"databaseType", kind}, {"password", "secret"}}));
       },
       [](ks::DataFolder& f) { return f.credentials().size(); }},
      {"schedules",
       [](ks::DataFolder& f, int i) { f.save_schedule(schedule_of("db" + std::to_string(i)), ks::now()); },
       [](ks::DataFolder& f) { return f.schedules().size(); }},
      {"runs",
       [](ks::DataFolder& f, int i) {
         f.merge_runs(ks::ojson::array({{{"id", "run" + std::to_string(i)}, {"status", "Completed"}}}), 1000);
       },
       [](ks::DataFolder& f) { return f.load_runs().size(); }},
      {"backups",
       [](ks::DataFolder& f, int i) {
         f.add_backup({"/b/" + std::to_string(i), "/b", "db", ks::now(), "run" + std::to_string(i)});
       },
       [](ks::DataFolder& f) { return f.backups().size(); }},
  };
  auto mine = open();
  auto other = open();  // a second service of the folder, whose changes must be read from the file
  for (const auto& list : lists) {
    for (int i = 0; i < 5; ++i)
      list.add(*other, i);
    {
      NoDescriptorsLeft exhausted;
      EXPECT_ANY_THROW(list.add(*mine, 5)) << list.name;
    }
    EXPECT_EQ(list.count(*mine), 5u) << list.name;
    list.add(*mine, 5);
    EXPECT_EQ(list.count(*open()), 6u) << list.name;
  }
}

TEST_F(DataFolderTest, ADamagedFileIsKeptAsideWhenItsListStartsAfresh) {
  auto folder = open();
  ks::write_file_atomic(folder->folder() / "runs.json", "[{\"id\": \"r1\", ");
  folder->merge_runs(ks::ojson::array({{{"id", "r2"}, {"status", "Completed"}}}), 1000);
  EXPECT_EQ(folder->load_runs().size(), 1u);
  int aside = 0;
  for (const auto& e : ks::fs::directory_iterator(folder->folder())) {
    if (e.path().filename().string().starts_with("runs.json.damaged-")) {
      ++aside;
      EXPECT_EQ(ks::read_file(e.path()).value(), "[{\"id\": \"r1\", ");
    }
  }
  EXPECT_EQ(aside, 1);
}

// A record with each secret it holds replaced by one mark, to compare a sealed record with the
// record it was sealed from.
ks::ojson secrets_marked(ks::ojson record, ks::SecretRecord kind) {
  ks::for_each_secret(record, kind,
                      [](ks::ojson& holder, const std::string& key) { holder[key] = "(secret)"; });
  return record;
}

// Each shape of connection a schedule and a profile are kept with. What the service writes keeps
// the page's fields in their order (a connection string's database, named for the schedule, after
// them unless the page sent the field), and a service that reads the files back writes every
// record back byte for byte while it changes something else in the same file.
TEST_F(DataFolderTest, KeptSchedulesAndProfilesAreWrittenBackByteForByte) {
  const struct {
    const char* config;  // as the page sends it
    const char* named;   // the database the connection string reaches, for its schedule
    const char* kept;    // the config as kept
  } shapes[] = {
      {R"({"databaseType":"PostgreSQL","host":"db","port":"5432","database":"sales","username":"u","password":"s3cret-pw"})",
       nullptr,
       R"({"databaseType":"PostgreSQL","host":"db","port":"5432","database":"sales","username":"u","password":"s3cret-pw"})"},
      {R"({"databaseType":"MySQL","host":"db","port":"3306","database":"shop","username":"u","password":"s3cret-pw"})",
       nullptr,
       R"({"databaseType":"MySQL","host":"db","port":"3306","database":"shop","username":"u","password":"s3cret-pw"})"},
      {R"({"databaseType":"SQLite","filePath":"/data/shop.db"})", nullptr,
       R"({"databaseType":"SQLite","filePath":"/data/shop.db"})"},
      {R"({"databaseType":"Firebird","database":"/data/shop.fdb","username":"SYSDBA","password":"s3cret-pw"})",
       nullptr,
       R"({"databaseType":"Firebird","database":"/data/shop.fdb","username":"SYSDBA","password":"s3cret-pw"})"},
      {R"({"databaseType":"SQL Server","host":"db","database":"hr","windowsAuth":true,"server":"db\\inst"})",
       nullptr,
       R"({"databaseType":"SQL Server","host":"db","database":"hr","windowsAuth":true,"server":"db\\inst"})"},
      // Sent in another order, with a field no record has: kept in the record's order, without it.
      {R"({"password":"s3cret-pw","databaseType":"MariaDB","pin":1,"database":"stock","host":"db"})", nullptr,
       R"({"databaseType":"MariaDB","host":"db","database":"stock","password":"s3cret-pw"})"},
      {R"({"databaseType":"Other / ODBC","useConnectionString":true,"connectionString":"DSN=books;PWD=s3cret-pw"})",
       "books",
       R"({"databaseType":"Other / ODBC","useConnectionString":true,"connectionString":"DSN=books;PWD=s3cret-pw","database":"books"})"},
      {R"({"databaseType":"PostgreSQL","useConnectionString":true,"connectionString":"postgresql://u:s3cret-pw@db/ledger"})",
       "ledger",
       R"({"databaseType":"PostgreSQL","useConnectionString":true,"connectionString":"postgresql://u:s3cret-pw@db/ledger","database":"ledger"})"},
      {R"({"databaseType":"MariaDB","database":"","useConnectionString":true,"connectionString":"host=db;database=crm"})",
       "crm",
       R"({"databaseType":"MariaDB","database":"crm","useConnectionString":true,"connectionString":"host=db;database=crm"})"},
  };
  const ks::ojson options = {{"schedule", {{"type", "daily"}, {"time", "03:00"}}}};
  {
    auto folder = open();
    for (const auto& shape : shapes) {
      const ks::ojson config = ks::ojson::parse(shape.config);
      ks::BackupRequest request = ks::read_backup_request({{"config", config},
                                                           {"selectedTables", ks::ojson::array({"t"})},
                                                           {"destinationPath", "/out"},
                                                           {"options", options}});
      if (shape.named) request.name_database(shape.named);
      folder->save_schedule(request, ks::now());
      folder->save_credential(ks::ConnectionConfig::from_json(config));
    }
  }
  const auto data = dir_.path() / "data";
  const std::string schedules_text = ks::read_file(data / "schedules.json").value();
  const std::string credentials_text = ks::read_file(data / "credentials.json").value();
  EXPECT_EQ(schedules_text.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(credentials_text.find("s3cret-pw"), std::string::npos);
  const ks::ojson schedules = ks::ojson::parse(schedules_text);
  ASSERT_EQ(schedules.size(), std::size(shapes));
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    const ks::ojson kept = ks::ojson::parse(shapes[i].kept);
    EXPECT_EQ(secrets_marked(schedules[i]["request"]["config"], ks::SecretRecord::Connection).dump(),
              secrets_marked(kept, ks::SecretRecord::Connection).dump())
        << shapes[i].config;
  }

  auto again = open();
  // Profiles: the last one of each kind, read back in clear, without a schedule's name.
  const ks::ojson profiles = again->credentials();
  std::set<std::string> kinds;
  for (auto shape = std::rbegin(shapes); shape != std::rend(shapes); ++shape) {
    const ks::ojson kept = ks::ojson::parse(shape->named ? shape->config : shape->kept);
    if (!kinds.insert(kept["databaseType"].get<std::string>()).second) continue;
    const auto found = std::find_if(profiles.begin(), profiles.end(), [&](const ks::ojson& p) {
      return p["databaseType"] == kept["databaseType"];
    });
    ASSERT_NE(found, profiles.end()) << shape->config;
    EXPECT_EQ(found->dump(), kept.dump());
  }
  EXPECT_EQ(profiles.size(), kinds.size());
  again->save_credential(ks::ConnectionConfig::from_json({{"databaseType", "Oracle"}, {"password", "x"}}));
  const ks::ojson before = ks::ojson::parse(credentials_text);
  const ks::ojson after = ks::ojson::parse(ks::read_file(data / "credentials.json").value());
  ASSERT_EQ(after.size(), before.size() + 1);
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(after[i].dump(), before[i].dump());

  // Schedules: every one claimed, so the file is written again with each one's last run.
  ASSERT_EQ(again->schedules().size(), std::size(shapes));
  EXPECT_EQ(again->claim_due(ks::now(), [](const ks::Schedule&) { return true; }).size(), std::size(shapes));
  const ks::ojson rewritten = ks::ojson::parse(ks::read_file(data / "schedules.json").value());
  ASSERT_EQ(rewritten.size(), schedules.size());
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    EXPECT_TRUE(rewritten[i].contains("lastRun"));
    EXPECT_EQ(rewritten[i]["id"], schedules[i]["id"]);
    EXPECT_EQ(rewritten[i]["savedAt"], schedules[i]["savedAt"]);
    EXPECT_EQ(rewritten[i]["request"].dump(), schedules[i]["request"].dump()) << shapes[i].config;
  }
}

}  // namespace
