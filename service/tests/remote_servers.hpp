// The destinations of the destination tests: a local folder, and real FTP, SFTP and
// S3-compatible servers, each started on a free loopback port in its own temporary folder and
// ended by its process id.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace kestro::testing {

// One server process; stop() (and the destructor) end it by its pid, SIGTERM then SIGKILL.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Starts `argv` and waits until `port` accepts connections; throws with its output if not.
  void start(const std::vector<std::string>& argv, int port, const fs::path& log,
             const std::map<std::string, std::string>& env = {});
  void stop();
  void kill_hard();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A server, with `slow` behind a forwarder on the public port that lets uploads through at
// about 1 MB a second; "{port}" in argv is the port the server itself listens on.
struct ThrottledServer {
  BackgroundProcess server, proxy;
  void start(const std::vector<std::string>& argv, int port, bool slow, const fs::path& logs,
             const std::map<std::string, std::string>& env = {});
  void stop();
  void kill_hard();
};

// A remote store the tests write to; `files()` and `read()` look at what landed on the
// server's own disk, names relative to the backups' folder.
class TestStore {
 public:
  virtual ~TestStore() = default;
  virtual std::string provider() const = 0;
  // The "cloudCredentials" of a backup into the folder (or bucket) the tests read back.
  virtual json credentials() const = 0;
  virtual fs::path folder() const = 0;  // where the backups land on the server's disk
  // With `slow`, uploads are let through at about 1 MB a second.
  virtual void start(bool slow = false) = 0;
  virtual void stop() = 0;
  virtual void kill_hard() = 0;
  // Every file under the folder, as "name" or "folder/name", sorted.
  virtual std::vector<std::string> files() const;
  virtual std::string read(const std::string& name) const;
  virtual void write(const std::string& name, const std::string& content) const;
  virtual void clear() const;
};

// A folder on this computer, provider "local": a destination without a server.
std::unique_ptr<TestStore> make_local_store(const fs::path& root);
std::unique_ptr<TestStore> make_ftp_store(const fs::path& root);
std::unique_ptr<TestStore> make_s3_store(const fs::path& root);
// vsftpd with explicit TLS demanded; needs root. Its self-signed certificate:
std::unique_ptr<TestStore> make_ftps_store(const fs::path& root);
fs::path ftps_certificate(const TestStore& store);
// sshd; the service process must run with HOME = `service_home`, where the client key goes.
// It takes that key, and the password kSftpPassword for the same user.
inline constexpr const char* kSftpPassword = "sftp-pass-9";
std::unique_ptr<TestStore> make_sftp_store(const fs::path& root, const fs::path& service_home);
// Gives the running sshd of `store` a new host key (a restart on the same port).
void change_sftp_host_key(TestStore& store);

}  // namespace kestro::testing
