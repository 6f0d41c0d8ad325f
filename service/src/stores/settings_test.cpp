// The reader of a destination's settings: what it takes, the first fault it names, and the
// stored form it hands back.
#include "stores/settings.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "stores/registry.hpp"

namespace kestro::service {
namespace {

// "compression" is not a destination key, and "unknown" is no credential key, so neither reaches
// `checked`. The credentials keep the order they were sent in (secretKey first), not the order of
// the record.
TEST(DestinationSettings, TheOptionsAreReadIntoFieldsAndStoredAsTheyCame) {
  const ojson options = ojson::parse(R"({"destinationType":"cloud","cloudProvider":"s3","compression":"zip",
      "cloudCredentials":{"secretKey":"s","bucket":"b","unknown":"x","accessKey":"a","host":"http://h:9000"}})");
  ojson checked = ojson::object();
  const DestinationSettings s = read_destination_settings(options, "options", &checked);
  EXPECT_TRUE(s.remote());
  EXPECT_EQ(s.provider, "s3");
  EXPECT_EQ(s.credentials.access_key, "a");
  EXPECT_EQ(s.credentials.secret_key, "s");
  EXPECT_EQ(s.credentials.bucket, "b");
  EXPECT_EQ(s.credentials.host, "http://h:9000");
  EXPECT_EQ(
      checked.dump(),
      R"({"destinationType":"cloud","cloudProvider":"s3","cloudCredentials":{"secretKey":"s","bucket":"b","accessKey":"a","host":"http://h:9000"}})");

  // With no keys sent, the struct's defaults stand: a local destination with "ftp" as its
  // provider.
  const DestinationSettings defaults = read_destination_settings(ojson::object());
  EXPECT_FALSE(defaults.remote());
  EXPECT_EQ(defaults.provider, "ftp");
}

// Each case holds one wrong value. The message must name it under the default `where` "options".
// The provider list in the message follows the order of store_providers().
TEST(DestinationSettings, TheFirstWrongValueIsNamed) {
  struct Case {
    const char* options;
    const char* message;
  };
  for (const Case& c : {
           Case{R"({"destinationType":"ftp"})", R"(options.destinationType must be one of "local", "cloud")"},
           Case{R"({"cloudProvider":"dropbox"})",
                R"(options.cloudProvider must be one of "ftp", "sftp", "s3", "onedrive", "gdrive", "mega")"},
           Case{R"({"cloudProvider":3})",
                R"(options.cloudProvider must be one of "ftp", "sftp", "s3", "onedrive", "gdrive", "mega")"},
           Case{R"({"cloudCredentials":[]})", "options.cloudCredentials must be a JSON object"},
           Case{R"({"cloudCredentials":{"port":21}})", "options.cloudCredentials.port must be a text"},
           // Keys are checked in the order of the record, whatever order they came in.
           Case{R"({"cloudCredentials":{"refreshToken":1,"password":false}})",
                "options.cloudCredentials.password must be a text"},
       }) {
    // Only BadRequest is caught, so reading must throw exactly that type: a return, or any other
    // exception, fails the test.
    try {
      read_destination_settings(ojson::parse(c.options));
      ADD_FAILURE() << c.options << " was taken";
    } catch (const BadRequest& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.options;
    }
  }
}

TEST(StoreProviders, EachNamedOnceWithItsSecretsAndOnlyTheReachableOpen) {
  EXPECT_EQ(provider_display_name("s3"), "Amazon S3 (or S3-compatible)");
  EXPECT_EQ(provider_display_name("mystery"), "mystery");
  EXPECT_EQ(secret_credential_keys(),
            (std::vector<std::string>{"password", "secretKey", "authToken", "refreshToken"}));
  // The settings reader keeps only keys that find_credential_key knows, so a key a provider reads
  // but the table lacks could never be stored.
  for (const auto& p : store_providers()) {
    for (const char* key : p.keys)
      EXPECT_NE(find_credential_key(key), nullptr) << p.id << " reads " << key;
  }
  for (const char* id : {"ftp", "sftp", "s3"})
    EXPECT_TRUE(reachable_provider(id)) << id;
  EXPECT_EQ(not_a_browser_sign_in("provider"), R"(provider must be "onedrive" or "gdrive")");
  // Unreachable providers, and ids that name no provider at all, must fail in open_remote_store
  // with RemoteError, even with the stop flag false.
  for (const char* id : {"onedrive", "gdrive", "mega", "mystery"}) {
    EXPECT_FALSE(reachable_provider(id)) << id;
    DestinationSettings s;
    s.type = "cloud";
    s.provider = id;
    const std::atomic<bool> stop{false};
    EXPECT_THROW(open_remote_store(s, "/nonexistent", stop), RemoteError) << id;
  }
}

}  // namespace
}  // namespace kestro::service
