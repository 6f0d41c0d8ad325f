#include "state/data_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "core/errors.hpp"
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
         f.save_credential({{"databaseType", "kind" + std::to_string(i)}, {"password", "secret"}});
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

}  // namespace
