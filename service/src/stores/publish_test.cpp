// The publish road against a destination held in memory: names, replacing, the clean-up of a
// broken upload and of what killed runs left, recording and retention, for a store that renames
// (FTP, SFTP) and one that does not (S3).
#include "stores/publish.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "core/errors.hpp"

namespace kestro::service {
namespace {

// Files by name ("folder/file" inside a folder); a folder is a name ending in "/".
class MemoryStore : public RemoteDestination {
 public:
  // renames picks the kind of store imitated: true is a file server (FTP, SFTP) that writes in
  // place and renames, false is S3; the suite runs every test once with each.
  MemoryStore(bool renames, const std::atomic<bool>& stop) : RemoteDestination(stop), renames_(renames) {}

  std::map<std::string, std::string> files;
  int fail_put_at = -1;  // the put that fails, counted from 0
  bool put_stops = false;
  bool fail_removes = false;
  // puts counts every call, the failing one included, so a test resets it to 0 before choosing
  // fail_put_at.
  int puts = 0;

  std::string location() const override { return "mem://store"; }
  std::string describe() const override { return "the test store"; }
  void probe() override {}
  // A file server lists every top-level name whatever the prefix, so a file inside a folder
  // appears as the folder's name; for S3 only names under the prefix are listed.
  std::vector<std::string> names(const std::string& prefix) override {
    std::set<std::string> out;
    for (const auto& [name, content] : files) {
      if (renames_) {
        out.insert(name.substr(0, name.find('/')));
      } else if (name.starts_with(prefix)) {
        // As S3 lists with the delimiter "/": keys, and the "folders" below the prefix.
        const auto slash = name.find('/', prefix.size());
        // With the prefix shop, the key shop/a.csv yields shop (without its slash), and shop_2.zip
        // yields itself.
        out.insert(slash == std::string::npos ? name : name.substr(0, slash));
      }
    }
    return {out.begin(), out.end()};
  }
  void put(const fs::path& file, const std::string& name, const UploadProgress& progress) override {
    std::ifstream in(file, std::ios::binary);
    std::string content(std::istreambuf_iterator<char>(in), {});
    // The post-increment compares the number of earlier puts with fail_put_at, so fail_put_at = 1
    // lets a folder's first file through and fails its second.
    if (puts++ == fail_put_at) {
      // A part gets there where a store writes in place; an S3 object is whole or absent.
      if (renames_) files[name] = content.substr(0, content.size() / 2);
      if (put_stops) throw Stopped();
      throw RemoteError("the connection was lost");
    }
    files[name] = content;
    if (progress) progress(static_cast<long long>(content.size()));
  }
  void remove_file(const std::string& name) override {
    if (fail_removes) throw RemoteError("permission denied");
    // A file server deletes only a file that is there, never a folder; S3 answers a key that
    // is not there as deleted.
    if (renames_ && !files.count(name)) throw RemoteError("no such file: " + name);
    files.erase(name);
  }
  void remove_folder(const std::string& name) override {
    if (fail_removes) throw RemoteError("permission denied");
    std::erase_if(files,
                  [&](const auto& f) { return f.first == name + "/" || f.first.starts_with(name + "/"); });
  }
  bool renames() const override { return renames_; }
  // A folder on a file server is an empty entry under name/, which is why the listings below show
  // entries such as sub/.
  void make_folder(const std::string& name) override { files[name + "/"] = ""; }
  void rename(const std::string& from, const std::string& to) override {
    std::map<std::string, std::string> moved;
    for (auto it = files.begin(); it != files.end();) {
      // Moves the name itself and, for a folder, every key below it, with the prefix rewritten:
      // renaming .shop.kestro-part-run1 to shop turns .shop.kestro-part-run1/a.csv into
      // shop/a.csv.
      if (it->first == from || it->first.starts_with(from + "/")) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = files.erase(it);
      } else {
        ++it;
      }
    }
    // As on a file server, renaming a name that is not there fails.
    if (moved.empty()) throw RemoteError("no such file: " + from);
    for (auto& [name, content] : moved)
      files.insert_or_assign(name, content);
  }

  // Keys come out in map order, which is sorted, so the tests compare against sorted lists.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& f : files)
      out.push_back(f.first);
    return out;
  }

 private:
  bool renames_;
};

class MemoryLedger : public BackupLedger {
 public:
  std::vector<BackupEntry> entries;
  std::set<std::string> over;  // the runs the history holds as over
  bool fail_add = false;
  bool fail_runs = false;
  // A copy is returned, so apply_retention can call remove_backup while it walks the list it was
  // given.
  std::vector<BackupEntry> backups() const override { return entries; }
  void add_backup(const BackupEntry& e) override {
    if (fail_add) throw ServiceError("backups.json cannot be written");
    entries.push_back(e);
  }
  void remove_backup(const std::string& path) override {
    std::erase_if(entries, [&](const BackupEntry& e) { return e.path == path; });
  }
  bool run_over(const std::string& id) const override {
    // ServiceError is not a RemoteError, so remove_leftovers does not catch it, and it reaches
    // publish_backup's general handler.
    if (fail_runs) throw ServiceError("runs.json cannot be read");
    return over.count(id) > 0;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& e : entries)
      out.push_back(e.path);
    return out;
  }
};

// The bool parameter is the store's renames flag.
class PublishTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The folder name carries the process id, so test processes running at once do not share
    // artifacts; TearDown removes the folder whole.
    dir = fs::temp_directory_path() / ("kestro-publish-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path artifact(const std::string& content) {
    const fs::path p = dir / ("out-" + std::to_string(made++));
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path folder_artifact(const std::map<std::string, std::string>& content) {
    const fs::path p = dir / ("folder-" + std::to_string(made++));
    fs::create_directories(p);
    for (const auto& [name, text] : content)
      std::ofstream(p / name, std::ios::binary) << text;
    return p;
  }
  PublishJob job(const fs::path& file, bool overwrite = false) {
    // A file job is named shop with .zip, a folder job shop with no extension; every job belongs
    // to run run1 and the database sqlite:/shop.db, with retention off and 30 days until a test
    // changes them.
    return {file,
            fs::is_directory(file),
            "shop",
            fs::is_directory(file) ? "" : ".zip",
            overwrite,
            "run1",
            "sqlite:/shop.db",
            false,
            30};
  }
  Published publish(const PublishJob& j) {
    // The events give the road the progress range 70 to 99, so the first report should be 70 and
    // none should pass 99; every report and log line is kept for the checks.
    return publish_backup(
        store, j, ledger,
        {[&](int p, const std::string& s) {
           steps.push_back({p, s});
         },
         [&](const std::string& level, const std::string& text) { logs.push_back(level + " " + text); }, 70,
         99});
  }
  bool logged(const std::string& part) const {
    return std::any_of(logs.begin(), logs.end(),
                       [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  fs::path dir;
  int made = 0;
  std::atomic<bool> stop{false};
  // Built with the test's parameter, so every test body runs against both kinds of store.
  MemoryStore store{GetParam(), stop};
  MemoryLedger ledger;
  std::vector<std::pair<int, std::string>> steps;
  std::vector<std::string> logs;
};

INSTANTIATE_TEST_SUITE_P(Stores, PublishTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "renames" : "no_renames"; });

TEST_P(PublishTest, NamesNeverTakeWhatIsThereAndOverwriteReplacesOnlyOwnBackups) {
  // Without overwrite, shop.zip is skipped, so the backups become shop_2.zip and then shop_3.zip;
  // with overwrite, shop.zip is not in the ledger and is refused with a warning, while shop_2.zip,
  // recorded by the first publish, is replaced.
  store.files["shop.zip"] = "not ours";
  EXPECT_EQ(publish(job(artifact("first"))).where, "mem://store/shop_2.zip");
  EXPECT_EQ(publish(job(artifact("second"))).where, "mem://store/shop_3.zip");
  EXPECT_FALSE(logged("Not replacing")) << "without overwrite a taken name is passed over quietly";

  steps.clear();
  const auto done = publish(job(artifact("third"), true));
  EXPECT_EQ(done.where, "mem://store/shop_2.zip") << "the first own backup is replaced";
  EXPECT_EQ(done.note, "");
  EXPECT_EQ(store.files["shop.zip"], "not ours");
  EXPECT_EQ(store.files["shop_2.zip"], "third");
  EXPECT_EQ(store.files["shop_3.zip"], "second");
  EXPECT_EQ(store.listing(), (std::vector<std::string>{"shop.zip", "shop_2.zip", "shop_3.zip"}))
      << "no temporary or replaced name is left";
  EXPECT_TRUE(
      logged("WARN Not replacing shop.zip on the test store: it is not an earlier backup of this service"));
  // The replaced name is recorded a second time, so the ledger now holds shop_2.zip twice.
  EXPECT_EQ(ledger.paths().back(), "mem://store/shop_2.zip");
  // Progress stays within the road's part of the bar and goes up.
  int before = 0;
  for (const auto& [p, s] : steps) {
    EXPECT_GE(p, before) << s;
    EXPECT_LE(p, 99) << s;
    before = p;
  }
  EXPECT_EQ(steps.front(), (std::pair<int, std::string>{70, "Checking the test store..."}));
}

TEST_P(PublishTest, AFolderIsUploadedFileByFileAndReplacedWhole) {
  const auto first = folder_artifact({{"a.csv", "1"}, {"b.csv", "2"}});
  // A folder's ledger path ends in a slash, added by kept_path, which is how retention tells it
  // from a file.
  EXPECT_EQ(publish(job(first)).where, "mem://store/shop");
  EXPECT_EQ(ledger.paths(), std::vector<std::string>{"mem://store/shop/"});
  const auto second = folder_artifact({{"a.csv", "3"}});
  // This replaces the first folder because its kept path is in the ledger: a file server sets the
  // old folder aside and deletes it, while S3 removes the keys the new upload did not write.
  publish(job(second, true));
  EXPECT_EQ(store.files["shop/a.csv"], "3");
  EXPECT_FALSE(store.files.contains("shop/b.csv")) << "a file the new folder lacks goes with the old one";
}

TEST_P(PublishTest, ABrokenUploadLeavesNothingUnderAnyNameAndIsNotRecorded) {
  struct Case {
    std::string what;
    bool folder, stops, replacing;
  };
  for (const Case& c : {Case{"lost file", false, false, false}, Case{"stopped file", false, true, false},
                        Case{"lost folder", true, false, false}, Case{"stopped folder", true, true, false},
                        Case{"lost while replacing", false, false, true}}) {
    SCOPED_TRACE(c.what);
    store.files.clear();
    ledger.entries.clear();
    if (c.replacing) {
      store.files["shop.zip"] = "old";
      // With shop.zip recorded as this service's own backup, overwrite may replace it.
      ledger.entries.push_back({"mem://store/shop.zip", "mem://store", "sqlite:/shop.db", now()});
    }
    store.puts = 0;
    // A file fails on its only put; a folder fails on its second, after a.csv has arrived, so what
    // was already sent must be cleaned up too.
    store.fail_put_at = c.folder ? 1 : 0;
    store.put_stops = c.stops;
    const auto j =
        job(c.folder ? folder_artifact({{"a.csv", "1"}, {"b.csv", "22"}}) : artifact("backup"), c.replacing);
    if (c.stops) {
      EXPECT_THROW(publish(j), Stopped);
    } else {
      EXPECT_THROW(publish(j), RemoteError);
    }
    // The temporary upload (file server) or the keys written (S3) are gone; when replacing, the
    // old backup keeps its name and content, and the ledger is unchanged.
    EXPECT_EQ(store.listing(),
              c.replacing ? std::vector<std::string>{"shop.zip"} : std::vector<std::string>{});
    if (c.replacing) {
      EXPECT_EQ(store.files["shop.zip"], "old");
    }
    EXPECT_EQ(ledger.entries.size(), c.replacing ? 1u : 0u);
  }
  store.fail_put_at = -1;
}

TEST_P(PublishTest, WhatRunsThatAreOverLeftBehindGoesAndNothingElse) {
  ledger.over = {"gone1", "gone2"};  // "busy" still runs, "nobody" the history does not hold
  store.files = {
      {".shop.zip.kestro-part-gone1", "half"},  // goes
      {".shop.kestro-part-gone2/", ""},
      {".shop.kestro-part-gone2/a.csv", "1"},  // goes, a folder
      {"old.zip", "its successor"},
      {".old.zip.kestro-old-gone1", "replaced"},        // goes
      {".lost.zip.kestro-old-gone1", "the only copy"},  // stays: nothing holds its name
      {".shop.zip.kestro-part-busy", "on its way"},     // stays: its run still works on it
      {".shop.zip.kestro-part-nobody", "x"},            // stays: nobody knows its run
      {"shop.zip.kestro-part-gone1", "x"},              // the rest are other names
      {".shop.zip.kestro-part-gone1.bak", "x"},
      {".kestro-part-gone1", "x"},
      {".shop.zip.kestro-partial-gone1", "x"},
  };
  // shop.zip is what this publish itself writes, so it is left out of the comparison.
  const auto stays = [&] {
    std::vector<std::string> out = store.listing();
    std::erase_if(out, [](const std::string& n) { return n == "shop.zip"; });
    return out;
  };
  const std::vector<std::string> before = stays();
  publish(job(artifact("today")));
  if (GetParam()) {
    EXPECT_EQ(stays(), (std::vector<std::string>{
                           ".kestro-part-gone1", ".lost.zip.kestro-old-gone1", ".shop.zip.kestro-part-busy",
                           ".shop.zip.kestro-part-gone1.bak", ".shop.zip.kestro-part-nobody",
                           ".shop.zip.kestro-partial-gone1", "old.zip", "shop.zip.kestro-part-gone1"}));
    // Deleting the folder leftover as a file fails, and remove_leftover then removes it as a
    // folder.
    EXPECT_TRUE(logged("INFO Removed mem://store/.shop.kestro-part-gone2, left behind by the run gone2"));
  } else {
    EXPECT_EQ(stays(), before) << "S3 writes under the final name only: such keys are somebody else's";
  }
  EXPECT_EQ(store.files["shop.zip"], "today");

  // A leftover that cannot be removed, or a history that cannot be read, is said; the backup
  // goes on, and the next run tries again.
  store.files[".shop.zip.kestro-part-gone1"] = "half";
  store.fail_removes = true;
  // shop.zip is taken and overwrite is off, so this becomes shop_2.zip; on a file server both
  // removals of the leftover throw, and a warning is logged.
  EXPECT_EQ(publish(job(artifact("second"))).where, "mem://store/shop_2.zip");
  // On S3, leftovers() returns nothing before the ledger is asked, so neither warning appears
  // there; the expectation is therefore GetParam().
  EXPECT_EQ(logged("WARN Cannot remove mem://store/.shop.zip.kestro-part-gone1, left behind by the run "
                   "gone1: permission denied"),
            GetParam());
  store.fail_removes = false;
  ledger.fail_runs = true;
  EXPECT_EQ(publish(job(artifact("third"))).where, "mem://store/shop_3.zip");
  EXPECT_EQ(logged("WARN What earlier runs left behind could not be looked for: runs.json cannot be read"),
            GetParam());
  // With the run history unreadable, the leftover is never removed.
  EXPECT_TRUE(store.files.contains(".shop.zip.kestro-part-gone1"));
}

TEST_P(PublishTest, RetentionDeletesOnlyOwnOlderBackupsOfTheSameDatabaseDirectlyInTheFolder) {
  // With retention_days = 7 the cut-off is seven days ago: entries of ten days qualify, the one of
  // three days does not.
  const auto days_ago = [](int d) { return now() - std::chrono::hours(24) * d; };
  const std::string db = "sqlite:/shop.db";
  store.files = {{"old.zip", "x"},   {"old/", ""}, {"old/a.csv", "x"},   {"new.zip", "x"},
                 {"other.zip", "x"}, {"sub/", ""}, {"sub/deep.zip", "x"}};
  ledger.entries = {
      {"mem://store/old.zip", "mem://store", db, days_ago(10)},   // goes
      {"mem://store/old/", "mem://store", db, days_ago(10)},      // goes, a folder
      {"mem://store/gone.zip", "mem://store", db, days_ago(10)},  // no longer there: forgotten
      {"mem://store/new.zip", "mem://store", db, days_ago(3)},    // too new
      {"mem://store/other.zip", "mem://store", "sqlite:/other.db", days_ago(10)},  // another database
      {"mem://store/sub/deep.zip", "mem://store", db, days_ago(10)},     // not directly in the folder
      {"mem://elsewhere/old.zip", "mem://elsewhere", db, days_ago(10)},  // another store
  };
  PublishJob j = job(artifact("today"));
  j.retention = true;
  j.retention_days = 7;
  // old.zip and old/ are deleted, which makes 2; gone.zip is not listed, so it counts as gone and
  // is only dropped from the ledger; sub/deep.zip has a slash after the folder's prefix; the
  // elsewhere entry has another folder; the new shop.zip is the path kept.
  publish(j);
  EXPECT_EQ(store.listing(),
            (std::vector<std::string>{"new.zip", "other.zip", "shop.zip", "sub/", "sub/deep.zip"}));
  EXPECT_EQ(ledger.paths(), (std::vector<std::string>{"mem://store/new.zip", "mem://store/other.zip",
                                                      "mem://store/sub/deep.zip", "mem://elsewhere/old.zip",
                                                      "mem://store/shop.zip"}));
  EXPECT_TRUE(logged("INFO Retention (7 days): 2 old backup(s) deleted on the test store"));
  EXPECT_EQ(steps.back(),
            (std::pair<int, std::string>{99, "Applying the retention policy on the test store..."}));
}

TEST_P(PublishTest, WhatFailsOnceTheBackupIsSavedIsNotedNotFailed) {
  // A backup that cannot be deleted stays recorded, for the next run to try again.
  ledger.entries = {
      {"mem://store/old.zip", "mem://store", "sqlite:/shop.db", now() - std::chrono::hours(24 * 40)}};
  store.files["old.zip"] = "x";
  // Forty days exceeds the job's 30, so the entry qualifies; the failing removal is caught within
  // apply_retention for this entry alone, so it stays in the ledger and the note stays empty.
  store.fail_removes = true;
  PublishJob j = job(artifact("today"));
  j.retention = true;
  EXPECT_EQ(publish(j).note, "");
  EXPECT_TRUE(logged("WARN Retention: cannot delete mem://store/old.zip: permission denied"));
  EXPECT_EQ(ledger.entries.size(), 2u);

  // With recording failing, the backup is still saved as shop_2.zip (shop.zip is taken and
  // overwrite is off), and the note explains that retention will not delete it.
  ledger.fail_add = true;
  const auto done = publish(job(artifact("unrecorded")));
  EXPECT_EQ(done.where, "mem://store/shop_2.zip");
  EXPECT_EQ(done.note, " (it could not be recorded, so retention will not delete it)");
  EXPECT_EQ(store.files["shop_2.zip"], "unrecorded");
}

}  // namespace
}  // namespace kestro::service
