#pragma once
// What the C++ tests share: a temporary folder, a HOME and XDG sandbox, a private session bus.
// Every test works in folders of its own and never touches the user's.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// A new empty folder under the system's temporary folder, removed with all it holds when the
// object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestro-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Environment variables set or removed for as long as the object lives; each gets back the
// value it had before.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// HOME and the XDG base folders (config, data, cache, state, runtime) pointed at new folders
// of `root`, so that nothing reaches the user's own; all restored when the object goes. The
// folders themselves stay with `root`.
class HomeSandbox {
 public:
  explicit HomeSandbox(const fs::path& root);

  fs::path home() const { return root_ / "home"; }
  fs::path config() const { return root_ / "config"; }
  fs::path data() const { return root_ / "data"; }
  fs::path cache() const { return root_ / "cache"; }
  fs::path state() const { return root_ / "state"; }
  fs::path runtime() const { return root_ / "runtime"; }
  ScopedEnv& env() { return env_; }

  // Names no session bus, so nothing asks one (a key store falls back to its key file).
  void forget_session_bus();

 private:
  fs::path root_;
  ScopedEnv env_;
};

// A session bus of the test's own: a dbus-daemon listening in `dir`, ended by its process id
// when the object goes. ok() is false when the daemon could not be started.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  bool alive() const;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace test_support
