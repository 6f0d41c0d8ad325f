/*
 * Tests the user-key store: Protector::open picks a key source, and protect/restore seal and open
 * texts with the "desk-secret:v1:" prefix. Every test runs in the UserKeyTest fixture, which
 * points HOME and XDG_DATA_HOME into a fresh temporary folder and clears DBUS_SESSION_BUS_ADDRESS,
 * so the key file under data/kestro is the default source. The bus tests start a private bus, and
 * sometimes a keyring daemon, and set the bus address before opening. They check that open falls
 * back to the key file quickly when no usable Secret Service answers. DeferredProtector is checked
 * to open the key only when a protected text needs it, and to retry after a failed open.
 */
#include "kestro/userkey.hpp"

#include "test_support/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ku = kestro::userkey;
namespace fs = std::filesystem;

namespace {

// Each test gets its own data folder and no session bus, so the key file is used.
class UserKeyTest : public ::testing::Test {
 protected:
  // The variables must be set before any Protector::open in the test body, because open reads them
  // to find the key file and the bus.
  void SetUp() override {
    env_.set("HOME", root_);
    env_.set("XDG_DATA_HOME", root_ / "data");
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
  }

  // The path the tests expect open to choose under XDG_DATA_HOME; the tests compare against it
  // directly.
  fs::path key_file() const { return root_ / "data" / "kestro" / "user.key"; }

  // Only the first line is read, so a trailing newline in the key file is left out of the
  // 44-character check below.
  std::string key_file_text() const {
    std::ifstream in(key_file());
    std::string text;
    std::getline(in, text);
    return text;
  }

  test_support::TempDir dir_{"kestro-userkey"};
  // dir_ is declared before root_, so it is built first and root_ can copy its path during member
  // initialisation.
  const fs::path root_ = dir_.path();
  test_support::ScopedEnv env_;
};

TEST_F(UserKeyTest, RoundTripsTextsOfEveryShape) {
  const auto protector = ku::Protector::open();
  EXPECT_EQ(protector.source(), ku::KeySource::KeyFile);
  // The cases cover empty, one character, multi-byte UTF-8, a long text and an embedded NUL. The
  // NUL case needs the explicit length 10, or construction would stop at the NUL.
  const std::string cases[] = {"",
                               "p",
                               "correct horse battery staple",
                               "pässwörd ✓ 密码",
                               std::string(10000, 'x'),
                               std::string("nul\0inside", 10)};
  for (const auto& text : cases) {
    const std::string marked = protector.protect(text);
    EXPECT_TRUE(ku::is_protected(marked));
    EXPECT_TRUE(marked.starts_with("desk-secret:v1:"));
    // Short texts are skipped because a run of seven characters or fewer could turn up in the
    // encoded output by chance.
    if (text.size() >= 8) {
      EXPECT_EQ(marked.find(text), std::string::npos) << "clear text leaked";
    }
    auto restored = protector.restore(marked);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(*restored, text);
  }
  // A fresh nonce every time.
  EXPECT_NE(protector.protect("same"), protector.protect("same"));
}

TEST_F(UserKeyTest, KeyFileIsPrivateAndReusedByTheNextOpen) {
  std::string marked;
  {
    const auto first = ku::Protector::open();
    marked = first.protect("s3cret");
  }
  // Mode bits are masked with 0777 so that file-type bits do not spoil the comparison: 0600 for
  // the file, 0700 for its folder.
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto second = ku::Protector::open();
  EXPECT_EQ(second.restore(marked).value_or("<refused>"), "s3cret");
}

TEST_F(UserKeyTest, RefusesTamperedTruncatedAndForeignTexts) {
  const auto protector = ku::Protector::open();
  const std::string marked = protector.protect("database password");
  // body is the index of the first character after the prefix, so marked.substr(body) is the
  // encoded payload.
  const std::size_t body = std::string_view(ku::kProtectedPrefix).size();

  // Each entry must be refused: no prefix, bare prefix, wrong version, cut tag, nonce only, extra
  // bytes, and characters outside base64.
  std::vector<std::string> bad = {
      "",
      "database password",
      "desk-secret:v1:",
      "desk-secret:v2:" + marked.substr(body),
      marked.substr(0, marked.size() - 4),                        // tag cut short
      marked.substr(0, body + 8),                                 // nonce only
      marked + "AAAA",                                            // bytes appended
      marked.substr(0, body) + "!!!!" + marked.substr(body + 4),  // not base64
  };
  // Flip one character in the nonce, the ciphertext and the tag.
  for (std::size_t at : {body + 1, body + 20, marked.size() - 3}) {
    // The three positions hit the nonce (body + 1), the sealed text (body + 20) and the tag (three
    // from the end).
    std::string flipped = marked;
    // Swapping A and B always changes the character and keeps it a base64 letter, so the refusal
    // comes from authentication and not from decoding.
    flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
    bad.push_back(flipped);
  }
  for (const auto& text : bad) {
    EXPECT_FALSE(protector.restore(text).has_value()) << text;
  }

  // Sealed with another user's key.
  const auto other =
      ku::Protector::open({.use_secret_service = false, .key_file = root_ / "other" / "user.key"});
  // The other protector uses its own key file and no Secret Service, so refusal in both directions
  // shows that a text is bound to the key that sealed it.
  EXPECT_FALSE(protector.restore(other.protect("database password")).has_value());
  EXPECT_FALSE(other.restore(marked).has_value());
}

TEST_F(UserKeyTest, KeyAppearsNeitherInProtectedTextNorOnStdout) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto protector = ku::Protector::open();
  std::string all;
  for (int i = 0; i < 50; ++i)
    all += protector.protect("secret number " + std::to_string(i));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string key_text = key_file_text();
  // 32 bytes is 10 full three-byte groups plus 2 left over, so 11 four-character groups: 44
  // characters with one "=" pad.
  ASSERT_EQ(key_text.size(), 44u);  // 32 bytes in base64
  // Any 8-character run of the stored key would be a leak.
  for (std::size_t i = 0; i + 8 <= key_text.size(); i += 4) {
    const std::string piece = key_text.substr(i, 8);
    EXPECT_EQ(all.find(piece), std::string::npos);
    EXPECT_EQ(out.find(piece), std::string::npos);
    EXPECT_EQ(err.find(piece), std::string::npos);
  }
  // Only stdout must stay empty; stderr is searched for key pieces above but may carry other
  // messages.
  EXPECT_TRUE(out.empty());
}

TEST_F(UserKeyTest, RefusesAKeyFileOthersCanRead) {
  { const auto created = ku::Protector::open(); }
  // The key file is first created by a successful open and then opened up to group and world
  // reading, so the next open must refuse it with KeyError.
  ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
  EXPECT_THROW(ku::Protector::open(), ku::KeyError);
}

TEST_F(UserKeyTest, RefusesAKeyFileThatHoldsNoKey) {
  fs::create_directories(key_file().parent_path());
  { std::ofstream(key_file()) << "not a key\n"; }
  ::chmod(key_file().c_str(), 0600);
  EXPECT_THROW(ku::Protector::open(), ku::KeyError);
}

TEST_F(UserKeyTest, NoSessionBusGoesStraightToTheKeyFile) {
  // An address is named but nothing listens there: the attempt must fail fast.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  const auto protector = ku::Protector::open();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(protector.source(), ku::KeySource::KeyFile);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(fs::exists(key_file()));
}

using test_support::PrivateBus;

TEST_F(UserKeyTest, ABusWithoutSecretServiceFallsBackToTheKeyFile) {
  // The test skips without a dbus-daemon binary, because PrivateBus needs one.
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  PrivateBus bus(root_);
  ASSERT_TRUE(bus.ok());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  const auto protector = ku::Protector::open();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(protector.source(), ku::KeySource::KeyFile);
  EXPECT_EQ(protector.restore(protector.protect("x")).value_or(""), "x");
  EXPECT_TRUE(fs::exists(key_file()));
}

// A keyring daemon on the test's private bus, ended by its id. With a password it opens (and
// makes) the login keyring; without one it has no default collection at all.
class KeyringDaemon {
 public:
  // The child inherits DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR, so callers must set them
  // before constructing. If pipe fails, pid_ stays -1 and owned_ stays false.
  KeyringDaemon(const char* password) {
    int password_pipe[2];
    if (::pipe(password_pipe) != 0) return;
    pid_ = ::fork();
    // In the child, the pipe's read end becomes stdin, where --unlock reads the password. Output
    // goes to /dev/null so it cannot mix with the test's captured streams.
    if (pid_ == 0) {
      ::dup2(password_pipe[0], 0);
      ::close(password_pipe[1]);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (password != nullptr)
        ::execl("/usr/bin/gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                "--components=secrets", static_cast<char*>(nullptr));
      else
        ::execl("/usr/bin/gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground",
                "--components=secrets", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(password_pipe[0]);
    // After writing, the write end is closed so the daemon sees end of input after the password.
    // In the no-password case this close is the only thing it reads.
    if (password != nullptr) {
      const auto len = static_cast<ssize_t>(std::strlen(password));
      if (::write(password_pipe[1], password, static_cast<std::size_t>(len)) != len) return;
    }
    ::close(password_pipe[1]);
    // Wait until the daemon owns the Secret Service name.
    for (int i = 0; i < 100 && !owned_; ++i) {
      FILE* out = ::popen(
          "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
          "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null",
          "r");
      char line[256];
      while (out && std::fgets(line, sizeof line, out))
        owned_ |= std::strstr(line, "boolean true") != nullptr;
      if (out) ::pclose(out);
      if (!owned_) ::usleep(50000);
    }
  }
  // A pid_ of -1 means no child was forked. Otherwise the daemon is stopped and then reaped with
  // waitpid, so no zombie outlives the test.
  ~KeyringDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool owned() const { return owned_; }

 private:
  pid_t pid_ = -1;
  bool owned_ = false;
};

TEST_F(UserKeyTest, KeyIsKeptInTheSecretServiceWhenOneRuns) {
  if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/gnome-keyring-daemon")) {
    GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon";
  }
  PrivateBus bus(root_);
  ASSERT_TRUE(bus.ok());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  // The password makes the daemon unlock, and create, a login keyring, giving open a default
  // collection to store the key in.
  KeyringDaemon keyring("test-password");
  ASSERT_TRUE(keyring.owned()) << "the keyring daemon did not start";

  std::string marked;
  {
    const auto first = ku::Protector::open();
    EXPECT_EQ(first.source(), ku::KeySource::SecretService);
    marked = first.protect("kept in the keyring");
  }
  const auto second = ku::Protector::open();
  EXPECT_EQ(second.source(), ku::KeySource::SecretService);
  EXPECT_EQ(second.restore(marked).value_or("<refused>"), "kept in the keyring");
  // With a Secret Service holding the key, open must never have written the file fallback.
  EXPECT_FALSE(fs::exists(key_file())) << "no key file while a Secret Service keeps the key";
}

TEST_F(UserKeyTest, ASecretServiceWithoutAnOpenKeyringIsNotAskedToMakeOne) {
  // Making the default keyring would put a password prompt in front of the user for a key they
  // never asked about; the key file serves instead, at once.
  if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/gnome-keyring-daemon")) {
    GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon";
  }
  PrivateBus bus(root_);
  ASSERT_TRUE(bus.ok());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  // With nullptr, no password is sent and the daemon has no default collection. Open must then
  // choose the key file within 4 seconds instead of waiting on a keyring-creation prompt.
  KeyringDaemon keyring(nullptr);
  ASSERT_TRUE(keyring.owned()) << "the keyring daemon did not start";
  const auto start = std::chrono::steady_clock::now();
  const auto protector = ku::Protector::open();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(protector.source(), ku::KeySource::KeyFile);
  EXPECT_TRUE(fs::exists(key_file()));
}

TEST_F(UserKeyTest, DeferredKeyIsOpenedOnlyForASecret) {
  const ku::DeferredProtector deferred;
  // Texts that are not protected are answered without the key.
  for (const std::string text : {"", "plain password", "desk-secret:v0:abcd"}) {
    EXPECT_FALSE(deferred.restore(text).has_value()) << text;
  }
  EXPECT_FALSE(deferred.opened());
  // The missing key file shows that no open happened as a side effect of those restores.
  EXPECT_FALSE(fs::exists(key_file()));

  const std::string marked = deferred.protect("s3cret");
  EXPECT_TRUE(deferred.opened());
  EXPECT_TRUE(fs::exists(key_file()));
  EXPECT_EQ(deferred.restore(marked), "s3cret");
  // The same key as every other opener of this user's key.
  EXPECT_EQ(ku::Protector::open().restore(marked), "s3cret");
}

TEST_F(UserKeyTest, DeferredKeyThatCannotBeOpenedFailsEachUseUntilItCan) {
  fs::create_directories(key_file().parent_path());
  { std::ofstream(key_file()) << "not a key\n"; }
  ::chmod(key_file().c_str(), 0600);
  const ku::DeferredProtector deferred;
  // A v1 prefix followed by 40 base64 characters looks protected, so restore must reach for the
  // key rather than answer "not restorable".
  const std::string sealed_elsewhere = "desk-secret:v1:" + std::string(40, 'A');
  EXPECT_THROW(deferred.protect("s3cret"), ku::KeyError);
  // A protected text is never answered as "not restorable" while the key is missing: its
  // holder would drop it.
  EXPECT_THROW(deferred.restore(sealed_elsewhere), ku::KeyError);
  // A failed open leaves opened() false, so the next use tries again.
  EXPECT_FALSE(deferred.opened());

  // With the bad file gone, the retry creates a fresh key and both protect and restore succeed; no
  // earlier failure is remembered.
  fs::remove(key_file());
  EXPECT_EQ(deferred.restore(deferred.protect("s3cret")), "s3cret");
}

}  // namespace
