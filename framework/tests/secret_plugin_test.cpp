// The secret plugin over a key store of the test's own: how it opens, keeps and uses the key it
// is handed (the program's real store is tested with the shell).
#include <gtest/gtest.h>

#include <atomic>

#include "desk/secret.hpp"
#include "test_support/mock_app.hpp"

using namespace desk;

namespace {

// Marks a text as "sealed:" + the text reversed; opening fails a given number of times first.
class FakeKeyStore final : public KeyStore {
 public:
  // protect adds "sealed:" and reverses the text, so "pw" becomes "sealed:wp"; restore drops the
  // first 7 characters, the length of that prefix, reverses the rest back, and refuses any body
  // containing '!', which stands for a changed text.
  class Key final : public SecretKey {
   public:
    std::string protect(std::string_view text) const override {
      return "sealed:" + std::string(text.rbegin(), text.rend());
    }
    std::optional<std::string> restore(std::string_view marked) const override {
      if (marked.substr(7).find('!') != std::string_view::npos) return std::nullopt;  // "changed"
      std::string_view body = marked.substr(7);
      return std::string(body.rbegin(), body.rend());
    }
  };

  // Every call is counted in `opened`; while `failures` is above zero, a call fails with the
  // locked-keyring message and uses up one failure.
  Expected<std::unique_ptr<SecretKey>> open_key() override {
    ++opened;
    if (failures > 0) {
      --failures;
      return make_error("the keyring is locked");
    }
    return std::unique_ptr<SecretKey>(std::make_unique<Key>());
  }
  // Only the prefix is checked, which lets a text that was never protected be told apart from one
  // that fails to restore.
  bool is_protected(std::string_view text) const override { return text.starts_with("sealed:"); }

  std::atomic<int> failures = 0;
  std::atomic<int> opened = 0;
};

// Grants protect and restore to the window "main" of the one-window definition.
AppDefinition granted_definition() {
  AppDefinition def = test_support::one_window_definition();
  for (const char* cmd : {"protect", "restore"})
    def.grant.allowed[std::string("plugin:secret|") + cmd] = {
        GrantEntry{true, "", {"main"}, {}, std::nullopt}};
  return def;
}

}  // namespace

TEST(SecretPlugin, AFailedOpeningIsNotKeptAndAnOpenedKeyIsKept) {
  auto store = std::make_shared<FakeKeyStore>();
  // Only the first opening fails.
  store->failures = 1;
  Builder builder;
  builder.args({"test"}).plugin(std::make_unique<SecretPlugin>(store));
  test_support::MockApp app(builder, granted_definition());

  auto refused = app.call("plugin:secret|protect", {{"text", "pw"}});
  EXPECT_FALSE(refused.ok);
  // The plugin puts its own prefix before the store's error text.
  EXPECT_EQ(refused.json, "\"the key of the current user is not available: the keyring is locked\"");

  auto sealed = app.call("plugin:secret|protect", {{"text", "pw"}});
  ASSERT_TRUE(sealed.ok) << sealed.json;
  EXPECT_EQ(sealed.json, "\"sealed:wp\"");
  auto clear = app.call("plugin:secret|restore", {{"text", "sealed:wp"}});
  ASSERT_TRUE(clear.ok) << clear.json;
  EXPECT_EQ(clear.json, "\"pw\"");
  // Two openings in all: the failed one and the one for the second protect; restore reuses the
  // kept key.
  EXPECT_EQ(store->opened, 2) << "the key is opened once it opens, then kept";
}

TEST(SecretPlugin, UnmarkedAndChangedTextsAreRefusedWithoutTheirText) {
  auto store = std::make_shared<FakeKeyStore>();
  Builder builder;
  builder.args({"test"}).plugin(std::make_unique<SecretPlugin>(store));
  test_support::MockApp app(builder, granted_definition());

  struct Case {
    // Neither answer contains the submitted text.
    std::string text, answer;
  } cases[] = {
      {"hunter2", "\"the text is not a protected text\""},
      {"sealed:2ret!nuh",
       "\"the protected text cannot be restored: it was changed or protected with another key\""},
  };
  for (const Case& c : cases) {
    auto r = app.call("plugin:secret|restore", {{"text", c.text}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, c.answer);
  }
}
