#include "core/logs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <cctype>

#include "core/files.hpp"
#include "core/secret_fields.hpp"
#include "test_support/sandbox.hpp"

namespace ks = kestro::service;

namespace {

TEST(LogMasking, SecretsBecomeStarsAndControlsAreEscaped) {
  test_support::TempDir dir("kestro-logs");
  ks::Logs logs(dir.path());
  logs.add_secret("hunter2");
  logs.add_secret("s3cr3t/key");
  logs.add_secret("p");
  logs.add_secret("");  // nothing to mask: must not mask every gap
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"login with hunter2 failed", "login with *** failed"},
      {"s3cr3t/keys3cr3t/key and s3cr3t/key", "****** and ***"},
      {"hunter", "hunter"},
      // A short secret is hidden where it stands as a word, never inside the words that hold it.
      {"Backup failed: cannot write the backup file: No space left on device",
       "Backup failed: cannot write the backup file: No space left on device"},
      {"hunter2hunter2 shopping", "hunter2hunter2 shopping"},
      {"password=p user='p' \"p\" p; (p)", "password=*** user='***' \"***\" ***; (***)"},
      {"p", "***"},
      {"line\nforged [INFO] line", "line\\nforged [INFO] line"},
      {"cr\r tab\t esc\x1b del\x7f", "cr\\r tab\\t esc\\x1B del\\x7F"},
      {"next\xc2\x85line sep\xe2\x80\xa8par\xe2\x80\xa9", "next\\u0085line sep\\u2028par\\u2029"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      // A secret split by a line break is still not shown whole.
      {"hunter2\n", "***\\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logs.mask(c.text), c.shown) << c.text;
}

TEST(LogMasking, ASecretStaysMaskedUntilEveryUserHasLetItGo) {
  test_support::TempDir dir("kestro-logs");
  ks::Logs logs(dir.path());
  logs.add_secret("pw-of-two-runs");
  logs.add_secret("pw-of-two-runs");
  logs.remove_secret("pw-of-two-runs");
  EXPECT_EQ(logs.mask("pw-of-two-runs"), "***");
  logs.remove_secret("pw-of-two-runs");
  EXPECT_EQ(logs.mask("pw-of-two-runs"), "pw-of-two-runs");
  logs.remove_secret("never-added");  // harmless
}

TEST(LogMasking, TheLogFilesHoldOnlyMaskedLines) {
  test_support::TempDir dir("kestro-logs");
  ks::Logs logs(dir.path());
  logs.add_secret("tok3n");
  logs.info("token tok3n\nis here");
  logs.run("run-1", "WARN", "run saw tok3n");
  const std::string app = ks::read_file(dir / "app.log").value_or("");
  EXPECT_EQ(app.find("tok3n"), std::string::npos) << app;
  EXPECT_NE(app.find("[INFO] token ***\\nis here\n"), std::string::npos) << app;
  EXPECT_NE(app.find("[WARN] [run run-1] run saw ***\n"), std::string::npos) << app;
  EXPECT_NE(logs.read_run("run-1").value_or("").find("[WARN] run saw ***\n"), std::string::npos);
}

// The passwords inside a connection string, in each form a client library may quote them.
TEST(LogMasking, APasswordInsideAConnectionStringIsASecretOfItsOwn) {
  struct Case {
    const char* text;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"postgresql://backup:Golf7%zz@db.example.com:5432/shop", {"Golf7%zz"}},
      {"postgresql://backup:p%40ss@db/shop?sslmode=require", {"p%40ss", "p@ss"}},
      {"postgres://u:a@b@host/db", {"a", "a@b"}},
      {"postgresql://host/db?user=u&password=q1w2", {"q1w2"}},
      {"host=h port=5432 password='with \\'quote' dbname=d", {"'with \\'quote'", "with 'quote", "'with"}},
      {"host=h password = plain dbname=d", {"plain"}},
      {"host=h;user=u;password={se;cr}}et};database=d", {"{se;cr}}et}", "se;cr}et", "{se"}},
      {"Driver=PostgreSQL;Server=s;Uid=u;PWD=odbc-pw", {"odbc-pw"}},
      {"host=h user=u dbname=d", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ks::connection_string_secrets(c.text), c.secrets) << c.text;
  const auto config = ks::ojson::parse(R"({"connectionString": "postgresql://u:Golf7%zz@h/d"})");
  EXPECT_EQ(ks::secret_values(config, ks::SecretRecord::Connection),
            (std::vector<std::string>{"postgresql://u:Golf7%zz@h/d", "Golf7%zz"}));
}

// Every secret a backup request can carry is masked while its run logs.
TEST(LogMasking, EverySecretFieldOfARequestIsFound) {
  const auto request = ks::ojson::parse(R"({
    "config": {"databaseType": "PostgreSQL", "password": "db-pw", "connectionString": "host=h password=cs",
               "username": "not-secret"},
    "options": {"encryption": {"enabled": true, "password": "zip-pw"},
                "cloudCredentials": {"password": "ftp-pw", "secretKey": "s3-key", "accessKey": "AKIA",
                                     "authToken": "auth-tok", "refreshToken": "refresh-tok"}}})");
  EXPECT_EQ(ks::secret_values(request, ks::SecretRecord::BackupRequest),
            (std::vector<std::string>{"db-pw", "host=h password=cs", "cs", "zip-pw", "ftp-pw", "s3-key",
                                      "auth-tok", "refresh-tok"}));
  EXPECT_EQ(ks::secret_values(request["options"], ks::SecretRecord::BackupOptions),
            (std::vector<std::string>{"zip-pw", "ftp-pw", "s3-key", "auth-tok", "refresh-tok"}));
  EXPECT_EQ(ks::secret_values(request["config"], ks::SecretRecord::Connection),
            (std::vector<std::string>{"db-pw", "host=h password=cs", "cs"}));
  // Absent, empty and non-text fields give nothing; nor does a record that is no object.
  const auto sparse = ks::ojson::parse(
      R"({"config": {"password": ""}, "options": {"encryption": "yes", "cloudCredentials": {"secretKey": 5}}})");
  EXPECT_TRUE(ks::secret_values(sparse, ks::SecretRecord::BackupRequest).empty());
  EXPECT_TRUE(ks::secret_values(ks::ojson::array(), ks::SecretRecord::BackupRequest).empty());
}

}  // namespace

namespace {

// The application log stays within its bound, and a read of it gives its newest lines.
TEST(AppLog, TurnsOverAtItsBoundAndAnswersTheNewestPart) {
  test_support::TempDir dir("kestro-logs");
  ks::Logs logs(dir.path(), 4096);
  // Standard error is a courtesy copy of every line; not wanted in the test's output.
  const int saved_err = ::dup(2);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  for (int i = 0; i < 1000; ++i)
    logs.info("line " + std::to_string(i) + " of the application log");
  ::dup2(saved_err, 2);
  ::close(saved_err);
  ::close(devnull);
  const auto size = [&](const char* name) { return ks::fs::file_size(dir.path() / name); };
  EXPECT_LE(size("app.log"), 4096u + 100u);
  EXPECT_LE(size("app.log.1"), 4096u + 100u);
  EXPECT_GT(size("app.log.1"), 4096u);

  const std::string all = logs.read_app();
  EXPECT_NE(all.find("line 999 of"), std::string::npos);
  EXPECT_EQ(all.find("line 0 of"), std::string::npos);  // long gone
  // A whole line: its time stamp, then the level.
  const auto starts_whole = [](const std::string& text) {
    const auto blank = text.find(' ');
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && blank != std::string::npos &&
           text.compare(blank, 8, " [INFO] ") == 0;
  };
  const std::string newest = logs.read_app(1000);
  EXPECT_LE(newest.size(), 1000u);
  EXPECT_TRUE(newest.ends_with("line 999 of the application log\n")) << newest;
  EXPECT_TRUE(starts_whole(newest)) << newest;
  // A part that reaches into the older file.
  const std::string both = logs.read_app(6000);
  EXPECT_GT(both.size(), size("app.log"));
  EXPECT_TRUE(starts_whole(both)) << both;
  EXPECT_TRUE(all.ends_with(both));
}

}  // namespace
