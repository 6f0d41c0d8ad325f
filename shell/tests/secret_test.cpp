// The secret plugin with the shell's key store on the mock backend, the per-user key in a
// private key file (no Secret Service: the session bus is unset for these tests).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "desk/app.hpp"
#include "desk/mock.hpp"
#include "desk/secret.hpp"
#include "user_key_store.hpp"

using namespace desk;

namespace {

// Standard base64 decoding: each alphabet character adds 6 bits to `buffer`, and whenever 8 or
// more bits are held the top 8 of them are emitted. Anything outside the alphabet is skipped, so a
// trailing newline does no harm. Example "TWE=": T=19 and W=22 make 12 bits and emit 0x4D ('M')
// with 4 bits left; E=4 brings that to 10 bits and emits 0x61 ('a'); '=' is ignored.
std::string decode_base64(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) continue;  // padding, line ends
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// Lower-case hex, two digits a byte, high nibble first; reading bytes as unsigned char keeps 0xff
// as "ff" and keeps the index into `digits` within 0..15.
std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Each test gets a fresh directory under the temp path, with HOME and XDG_DATA_HOME pointed into
// it and the session bus variable removed. The previous values are saved here and put back in
// TearDown.
class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("desk-secret-test-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "data");
    // An unset variable is saved as nullopt, so TearDown unsets it again instead of setting it to
    // an empty value.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    // The apps are released first, before the environment is restored and their directory is
    // deleted.
    apps_.clear();
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(root_, ec);
  }

  // A new application with its own secret plugin (and so its own view of the key).
  std::shared_ptr<MockBackend> start(kestro::userkey::Options options = {}) {
    // The app has only the "main" window, and the grant allows only protect and restore, only from
    // "main". Each call makes a new SecretPlugin with its own UserKeyStore.
    AppDefinition def;
    WindowConfig main;
    main.label = "main";
    def.config.windows = {main};
    for (const char* cmd : {"protect", "restore"})
      def.grant.allowed[std::string("plugin:secret|") + cmd] = {
          GrantEntry{true, "", {"main"}, {}, std::nullopt}};
    auto backend = std::make_shared<MockBackend>();
    Builder builder;
    builder.args({"prog"}).runtime(*runtime_).plugin(
        std::make_unique<SecretPlugin>(std::make_shared<kestro::UserKeyStore>(std::move(options))));
    auto app = builder.build(std::move(def), backend);
    // EXPECT rather than ASSERT because this function returns a value; on failure the backend is
    // still returned, but no app is kept.
    EXPECT_TRUE(app.ok()) << app.error().message;
    if (app) apps_.push_back(app.value());
    return backend;
  }

  // A missing answer fails the test and yields a default-constructed CallResult, so callers can go
  // on checking.
  static MockBackend::CallResult call(MockBackend& backend, const std::string& command, nlohmann::json args) {
    auto r = backend.invoke("main", "plugin:secret|" + command, std::move(args));
    EXPECT_TRUE(r) << command << " got no answer";
    return r.value_or(MockBackend::CallResult{});
  }
  // On success the answer is a JSON string, which is parsed to get the sealed text; on failure the
  // result is empty.
  static std::string protect(MockBackend& backend, const std::string& text) {
    auto r = call(backend, "protect", {{"text", text}});
    EXPECT_TRUE(r.ok) << r.json;
    return r.ok ? nlohmann::json::parse(r.json).get<std::string>() : std::string();
  }

  // Where the store is expected to keep its key, under the XDG_DATA_HOME set in SetUp.
  std::filesystem::path key_file() const { return root_ / "data" / "kestro" / "user.key"; }
  std::filesystem::path root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  // `runtime_` is declared before `apps_`, so it is destroyed after them and no app outlives the
  // runtime it was built on.
  std::unique_ptr<Runtime> runtime_ = make_thread_pool_runtime(2);
  std::vector<App> apps_;
};

}  // namespace

// The three texts cover non-ASCII bytes, the empty string, and quotes, a backslash and a newline
// that JSON must escape.
TEST_F(SecretTest, RoundTripGivesBackTheTextAndNeverShowsIt) {
  auto backend = start();
  for (std::string clear : {"s3cret-pa$$wörd", "", "a \"quoted\" \\ text\nwith a line end"}) {
    std::string sealed = protect(*backend, clear);
    EXPECT_TRUE(sealed.starts_with("desk-secret:v1:")) << sealed;
    // An empty string is found at position 0 of any text, so the does-not-leak check only means
    // something for non-empty input.
    if (!clear.empty()) {
      EXPECT_EQ(sealed.find(clear), std::string::npos);
    }
    EXPECT_NE(protect(*backend, clear), sealed) << "each protection uses a fresh nonce";

    auto restored = call(*backend, "restore", {{"text", sealed}});
    ASSERT_TRUE(restored.ok) << restored.json;
    EXPECT_EQ(nlohmann::json::parse(restored.json), clear);
  }
  // Another run of the program (a new plugin) finds the same key.
  std::string sealed = protect(*backend, "kept across runs");
  // A second start builds a new plugin and store, which must read the key file written by the
  // first one instead of making a new key.
  auto later = start();
  auto restored = call(*later, "restore", {{"text", sealed}});
  ASSERT_TRUE(restored.ok) << restored.json;
  EXPECT_EQ(nlohmann::json::parse(restored.json), "kept across runs");
}

TEST_F(SecretTest, ChangedForeignAndUnmarkedTextsAreRefused) {
  auto backend = start();
  const std::string sealed = protect(*backend, "password");
  const std::string prefix = "desk-secret:v1:";

  std::string flipped = sealed;
  // Twenty characters past the prefix lies in the base64 payload; switching between 'A' and 'B'
  // always changes that character.
  char& c = flipped[prefix.size() + 20];  // inside the ciphertext
  c = c == 'A' ? 'B' : 'A';

  // This app uses options naming a separate key file under the test root, so its sealed text has a
  // key the first app lacks.
  auto other_backend = start(kestro::userkey::Options{false, root() / "other.key"});
  const std::string foreign = protect(*other_backend, "password");

  struct Case {
    std::string text;
    const char* error_part;
  } cases[] = {
      {flipped, "cannot be restored"}, {sealed.substr(0, sealed.size() - 4), "cannot be restored"},
      {prefix, "cannot be restored"},  {prefix + "!!!!", "cannot be restored"},
      {foreign, "cannot be restored"}, {"password", "not a protected text"},
  };
  // Every refusal must also leave out `password"`, the clear text as it would appear at the end of
  // a JSON string.
  for (const Case& k : cases) {
    auto r = call(*backend, "restore", {{"text", k.text}});
    EXPECT_FALSE(r.ok) << k.text;
    EXPECT_NE(r.json.find(k.error_part), std::string::npos) << r.json;
    EXPECT_EQ(r.json.find("password\""), std::string::npos)
        << "the clear text must not come back: " << r.json;
  }

  // A missing `text` and a number in its place are both refused while the arguments are read, with
  // this exact message.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"text", 7}}}) {
    auto r = call(*backend, "protect", args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, "\"invalid args `text` for command `plugin:secret|protect`: expected a string\"");
  }
}

// Output is captured across start, protect and restore. The test then checks that the key file is
// private, that it decodes to 32 bytes, and that the key appears nowhere in base64, raw or hex
// form.
TEST_F(SecretTest, TheKeyStaysInItsPrivateFile) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto backend = start();
  const std::string sealed = protect(*backend, "hunter2");
  auto restored = call(*backend, "restore", {{"text", sealed}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restored.ok);

  ASSERT_TRUE(std::filesystem::exists(key_file()));
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  // Only the permission bits are compared; the mask drops the file-type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::stringstream file_text;
  file_text << std::ifstream(key_file()).rdbuf();
  std::string encoded = file_text.str();
  // Trailing line ends are stripped so that `encoded` matches the base64 text itself wherever it
  // might show up.
  while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r'))
    encoded.pop_back();
  const std::string key = decode_base64(encoded);
  ASSERT_EQ(key.size(), 32u);

  // The sealed payload is decoded so the raw key can be searched for in the bytes as well as in
  // the text.
  const std::string payload = decode_base64(sealed.substr(std::string("desk-secret:v1:").size()));
  for (const std::string& form : {encoded, key, to_hex(key)}) {
    EXPECT_EQ(out.find(form), std::string::npos) << "the key was written to standard output";
    EXPECT_EQ(err.find(form), std::string::npos) << "the key was written to standard error";
    EXPECT_EQ(sealed.find(form), std::string::npos) << "the protected text carries the key";
    EXPECT_EQ(payload.find(form), std::string::npos) << "the protected bytes carry the key";
    EXPECT_EQ(restored.json.find(form), std::string::npos);
  }
}
