/*
 * Builds the test sandbox from POSIX calls: mkdtemp for a unique folder, setenv and unsetenv with
 * a log of earlier values, and a dbus-daemon started through popen whose printed address and pid
 * are read back. HomeSandbox relies on its ScopedEnv member to restore HOME and the XDG variables
 * when it goes.
 */
#include "test_support/sandbox.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable string
  // that then becomes the path.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary folder " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form keeps the destructor from throwing when the removal fails.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a name changed twice ends with its first value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable that was unset is saved as nullopt, so the destructor removes it again rather than
  // setting it to an empty value.
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

HomeSandbox::HomeSandbox(const fs::path& root) : root_(root) {
  for (const fs::path& dir : {home(), config(), data(), cache(), state(), runtime()})
    fs::create_directories(dir);
  // The runtime folder is made owner-only, as the XDG base directory rules require of
  // XDG_RUNTIME_DIR.
  fs::permissions(runtime(), fs::perms::owner_all);
  env_.set("HOME", home());
  env_.set("XDG_CONFIG_HOME", config());
  env_.set("XDG_DATA_HOME", data());
  env_.set("XDG_CACHE_HOME", cache());
  env_.set("XDG_STATE_HOME", state());
  env_.set("XDG_RUNTIME_DIR", runtime());
}

void HomeSandbox::forget_session_bus() { env_.unset("DBUS_SESSION_BUS_ADDRESS"); }

PrivateBus::PrivateBus(const fs::path& dir) {
  const std::string config = (dir / "bus.conf").string();
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << (dir / "bus").string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                        << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                        << "<allow own=\"*\"/></policy></busconfig>";
  const std::string command = "dbus-daemon --config-file=" + config + " --fork --print-pid --print-address";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return;
  char address[512] = {0}, pid_text[64] = {0};
  // The address is read from the first line and the pid from the second; if either is missing,
  // both fields stay unset and ok() is false.
  if (std::fgets(address, sizeof address, out) && std::fgets(pid_text, sizeof pid_text, out)) {
    address_ = address;
    address_.erase(address_.find_last_not_of('\n') + 1);
    pid_ = static_cast<pid_t>(std::atoi(pid_text));
  }
  ::pclose(out);
}

PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // This waits at most 200 times 10 ms, two seconds, for the daemon to exit after SIGTERM.
  for (int i = 0; i < 200 && alive(); ++i)
    ::usleep(10000);
}

// Running, and not a zombie left for a parent that never reaps.
bool PrivateBus::alive() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string pid, name, state;
  return stat >> pid >> name >> state && state != "Z";
}

}  // namespace test_support
