#include "core/logs.hpp"

#include <gtest/gtest.h>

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
  logs.add_secret("");  // nothing to mask: must not mask every gap
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"login with hunter2 failed", "login with *** failed"},
      {"hunter2hunter2 and s3cr3t/key", "****** and ***"},
      {"hunter", "hunter"},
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

// Every secret a backup request can carry is masked while its run logs.
TEST(LogMasking, EverySecretFieldOfARequestIsFound) {
  const auto request = ks::ojson::parse(R"({
    "config": {"databaseType": "PostgreSQL", "password": "db-pw", "connectionString": "host=h password=cs",
               "username": "not-secret"},
    "options": {"encryption": {"enabled": true, "password": "zip-pw"},
                "cloudCredentials": {"password": "ftp-pw", "secretKey": "s3-key", "accessKey": "AKIA",
                                     "authToken": "auth-tok", "refreshToken": "refresh-tok"}}})");
  EXPECT_EQ(ks::secret_values(request, ks::SecretRecord::BackupRequest),
            (std::vector<std::string>{"db-pw", "host=h password=cs", "zip-pw", "ftp-pw", "s3-key", "auth-tok",
                                      "refresh-tok"}));
  EXPECT_EQ(ks::secret_values(request["options"], ks::SecretRecord::BackupOptions),
            (std::vector<std::string>{"zip-pw", "ftp-pw", "s3-key", "auth-tok", "refresh-tok"}));
  EXPECT_EQ(ks::secret_values(request["config"], ks::SecretRecord::Connection),
            (std::vector<std::string>{"db-pw", "host=h password=cs"}));
  // Absent, empty and non-text fields give nothing; nor does a record that is no object.
  const auto sparse = ks::ojson::parse(
      R"({"config": {"password": ""}, "options": {"encryption": "yes", "cloudCredentials": {"secretKey": 5}}})");
  EXPECT_TRUE(ks::secret_values(sparse, ks::SecretRecord::BackupRequest).empty());
  EXPECT_TRUE(ks::secret_values(ks::ojson::array(), ks::SecretRecord::BackupRequest).empty());
}

}  // namespace
