/*
 * Runs local servers that play the remote file stores in tests: a plain folder, FTP through a
 * Python script, FTPS through vsftpd, S3 through a Node script, and SFTP through sshd. Each
 * TestStore reports its provider name and the credentials JSON a client needs. It also reports the
 * folder on disk where its server keeps the files, so tests can look at or plant files directly.
 * BackgroundProcess forks a server into a process group of its own, waits until its port accepts
 * connections, and tears the whole group down again. ThrottledServer can put a rate-limiting proxy
 * in front of a server. Stores are built through the factory functions at the end, then started
 * and stopped, possibly several times.
 */
#include "remote_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Declared so that start can copy the test's whole environment into the server's.
extern char** environ;

namespace kestro::testing {
namespace {

// The folder of the server scripts, fixed when the tests are built.
const fs::path kServers = KESTRO_TEST_SERVERS_DIR;

// A successful connect on loopback means something listens on the port. The probe socket is closed
// at once.
bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Reads a whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The processes below `root` (servers fork one per connection, some in groups of their own).
std::vector<pid_t> descendants(pid_t root) {
  // Maps each parent pid to its children, read from every numeric entry under /proc.
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // stat reads "pid (name) state ppid ...". The name may itself hold spaces or ')', so the last
    // ')' is searched for, and state and ppid are read after ") ". A process that vanished leaves
    // an empty line and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(std::stoi(name));
  }
  // Walks the map depth-first from root, collecting children, grandchildren and so on. root itself
  // is not in the result.
  std::vector<pid_t> out, todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// Runs a helper program to the end. A non-zero exit code throws, carrying its output and error
// text.
void must_run(const std::vector<std::string>& argv) {
  const auto r = run_program(argv, {}, 30000);
  if (r.code != 0) throw std::runtime_error(argv[0] + " failed: " + r.out + r.err);
}

}  // namespace

// When slow, the server listens on a second free port and the slow proxy takes the requested port,
// forwarding with the limit 1000000. Otherwise the server takes the port itself. Either way, every
// "{port}" in argv becomes the port the server really listens on.
void ThrottledServer::start(const std::vector<std::string>& argv_with_port, int port, bool slow,
                            const fs::path& logs, const std::map<std::string, std::string>& env) {
  const int inner = slow ? free_port() : port;
  std::vector<std::string> argv = argv_with_port;
  for (auto& a : argv) {
    if (a == "{port}") a = std::to_string(inner);
  }
  server.start(argv, inner, logs / "server.log", env);
  if (slow) {
    proxy.start({"/usr/bin/python3", (kServers / "slow_proxy.py").string(), std::to_string(port),
                 std::to_string(inner), "1000000"},
                port, logs / "proxy.log");
  }
}

void ThrottledServer::stop() {
  proxy.stop();
  server.stop();
}

void ThrottledServer::kill_hard() {
  proxy.kill_hard();
  server.kill_hard();
}

// Any process still held is stopped first. The child's environment is the test's own, followed by
// the entries of env.
void BackgroundProcess::start(const std::vector<std::string>& argv, int port, const fs::path& log,
                              const std::map<std::string, std::string>& env) {
  stop();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    envs.push_back(*e);
  for (const auto& [k, v] : env)
    envs.push_back(k + "=" + v);
  // args and envp point into argv and envs, which stay alive through fork and execve.
  std::vector<char*> args, envp;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Appending keeps the log of earlier starts, so a failure message shows them as well.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_ = ::fork();
  // In the child: a group of its own, the log as stdout and stderr, /dev/null as stdin, then the
  // program. 127 is the exit code when execve fails.
  if (pid_ == 0) {
    ::setpgid(0, 0);  // its own group: the servers' per-connection children end with it
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  // Polls every 20 ms for up to 20 s. It returns as soon as the port accepts. A child that exits
  // first is reaped and forgotten. Both failures stop the group and throw with the log's contents.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_open(port)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  throw std::runtime_error(argv[0] + " did not start on port " + std::to_string(port) + ": " + slurp(log));
}

// SIGTERM goes to the whole group, through the negative pid. Only the leader is waited for, up to
// 500 checks 10 ms apart (5 s), before kill_hard takes over.
void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill_hard();
}

void BackgroundProcess::kill_hard() {
  // Descendants are killed one by one before the group, because some of them sit in groups of
  // their own that the group kill misses. The leader is then waited for without a time limit.
  if (pid_ <= 0) return;
  for (pid_t child : descendants(pid_))
    ::kill(child, SIGKILL);
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Gives the paths of all regular files below the folder, relative to it and sorted. A missing
// folder gives an empty list.
std::vector<std::string> TestStore::files() const {
  std::vector<std::string> out;
  if (!fs::exists(folder())) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder())) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder()).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string TestStore::read(const std::string& name) const { return slurp(folder() / name); }

// Any folders the name contains are created first.
void TestStore::write(const std::string& name, const std::string& content) const {
  fs::create_directories((folder() / name).parent_path());
  std::ofstream(folder() / name, std::ios::binary) << content;
}

// Empties the folder but keeps it.
void TestStore::clear() const {
  for (const auto& e : fs::directory_iterator(folder()))
    fs::remove_all(e.path());
}

namespace {

// A store served by a test server of its own: its folder, its free loopback port and the server.
template <class Server>
class ServedTestStore : public TestStore {
 public:
  void stop() override { server_.stop(); }
  void kill_hard() override { server_.kill_hard(); }

 protected:
  // Each store takes its free port once, at construction. The port, and with it the credentials,
  // therefore stays the same across restarts.
  explicit ServedTestStore(fs::path root) : root_(std::move(root)), port_(free_port()) {}

  fs::path root_;
  int port_;
  Server server_;
};

// No server at all: the folder "local" is the store, the credentials are empty, and start and stop
// do nothing.
class LocalTestStore : public TestStore {
 public:
  explicit LocalTestStore(const fs::path& root) : folder_(root / "local") { fs::create_directories(folder_); }
  std::string provider() const override { return "local"; }
  json credentials() const override { return json::object(); }
  fs::path folder() const override { return folder_; }
  void start(bool) override {}
  void stop() override {}
  void kill_hard() override {}

 private:
  fs::path folder_;
};

// The server serves the folder "home", so the credentials' "/backups" is home/backups on disk. A
// second account, "reader", gets a shorter permission string.
class FtpTestStore : public ServedTestStore<BackgroundProcess> {
 public:
  explicit FtpTestStore(const fs::path& root) : ServedTestStore(root / "ftp") {
    fs::create_directories(root_ / "home" / "backups");
  }
  std::string provider() const override { return "ftp"; }
  json credentials() const override {
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(port_)},
            {"username", "kestro"},
            {"password", "ftp-secret-pass"},
            {"path", "/backups"}};
  }
  fs::path folder() const override { return root_ / "home" / "backups"; }
  void start(bool slow) override {
    std::map<std::string, std::string> env;
    // The read limit reaches the script only through its environment.
    if (slow) env["FTP_READ_LIMIT"] = "1000000";
    server_.start({"/usr/bin/python3", (kServers / "ftp_server.py").string(), std::to_string(port_),
                   (root_ / "home").string(), "kestro:ftp-secret-pass:elradfmw", "reader:read-pass:elr"},
                  port_, root_ / "server.log", env);
  }
};

// vsftpd with explicit TLS, which it demands of every log-in and transfer; anonymous users may
// write, so that no system account is needed. It must start as root (it changes its root).
class FtpsTestStore : public ServedTestStore<BackgroundProcess> {
 public:
  explicit FtpsTestStore(const fs::path& root) : ServedTestStore(root / "ftps") {
    fs::create_directories(root_ / "root" / "backups");
    fs::create_directories(root_ / "empty");
    ::chmod((root_ / "root").c_str(), 0755);
    if (const passwd* ftp = ::getpwnam("ftp"))
      ::chown((root_ / "root" / "backups").c_str(), ftp->pw_uid, ftp->pw_gid);
    must_run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", cert().string(), "-out",
              cert().string()});
  }
  std::string provider() const override { return "ftp"; }
  json credentials() const override {
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(port_)},
            {"username", "anonymous"},
            {"password", ""},
            {"path", "/backups"}};
  }
  fs::path folder() const override { return root_ / "root" / "backups"; }
  fs::path cert() const { return root_ / "cert.pem"; }
  // As the server's own user would have written it, so that the server may delete it.
  void write(const std::string& name, const std::string& content) const override {
    TestStore::write(name, content);
    // Changes the owner of the file and of every folder between it and the store folder; the store
    // folder itself keeps its owner.
    const passwd* ftp = ::getpwnam("ftp");
    for (fs::path p = folder() / name; ftp && p != folder(); p = p.parent_path())
      ::chown(p.c_str(), ftp->pw_uid, ftp->pw_gid);
  }
  void start(bool slow) override {
    // The config is written anew at each start: anonymous log-in with writing, TLS forced on
    // log-ins and data, passive transfers on loopback. When slow, it adds an anonymous rate limit
    // of 1000000.
    std::ofstream(root_ / "vsftpd.conf")
        << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port_
        << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
           "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
           "no_anon_password=YES\nanon_umask=077\nanon_root="
        << (root_ / "root").string() << "\nsecure_chroot_dir=" << (root_ / "empty").string()
        << "\npasv_enable=YES\npasv_address=127.0.0.1\nssl_enable=YES\nallow_anon_ssl=YES\n"
           "force_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\nrequire_ssl_reuse=NO\nrsa_cert_file="
        << cert().string() << "\nrsa_private_key_file=" << cert().string()
        << "\nseccomp_sandbox=NO\nxferlog_enable=NO\n"
        << (slow ? "anon_max_rate=1000000\n" : "");
    server_.start({"/usr/sbin/vsftpd", (root_ / "vsftpd.conf").string()}, port_, root_ / "server.log");
  }
};

// A ThrottledServer, so slow runs go through the proxy. The bucket "backups" lies as a folder
// under "data".
class S3TestStore : public ServedTestStore<ThrottledServer> {
 public:
  explicit S3TestStore(const fs::path& root) : ServedTestStore(root / "s3") {
    fs::create_directories(root_ / "data");
  }
  std::string provider() const override { return "s3"; }
  json credentials() const override {
    return {{"accessKey", "KESTROTESTKEY"},
            {"secretKey", "s3-secret-key-42"},
            {"bucket", "backups"},
            {"region", "eu-central-1"},
            {"host", "http://127.0.0.1:" + std::to_string(port_)}};
  }
  fs::path folder() const override { return root_ / "data" / "backups"; }
  void start(bool slow) override {
    // The Node.js on PATH: Debian's, or the one the web's tools run on (scripts/node-env.sh).
    // Listings come two keys a page, so that every listing the service reads takes pages.
    // s3rver's continuation tokens are DES-encrypted, which OpenSSL 3 keeps among its legacy
    // algorithms.
    server_.start(
        {"/usr/bin/env", "node", "--openssl-legacy-provider", (kServers / "s3_server.js").string(), "{port}",
         (root_ / "data").string(), "KESTROTESTKEY", "s3-secret-key-42", "backups", "other"},
        port_, slow, root_, {{"S3_LIST_PAGE", "2"}});
  }
  // s3rver keeps an object as "<key>._S3rver_object" beside its metadata.
  std::vector<std::string> files() const override {
    // Keeps only the object files, without their suffix. For example, "a/b.tar._S3rver_object"
    // becomes "a/b.tar", and metadata files drop out. A name no longer than the suffix is skipped.
    std::vector<std::string> out;
    const std::string suffix = "._S3rver_object";
    for (const auto& f : TestStore::files()) {
      if (f.size() > suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(f.substr(0, f.size() - suffix.size()));
      }
    }
    return out;
  }
  std::string read(const std::string& name) const override {
    return TestStore::read(name + "._S3rver_object");
  }
  // A file somebody else put into the bucket, through the S3 interface itself.
  void write(const std::string& name, const std::string& content) const override {
    // The content goes through a temporary file that curl uploads with -T, signed with SigV4 for
    // the test's key and region.
    const fs::path tmp = root_ / "upload.tmp";
    std::ofstream(tmp, std::ios::binary) << content;
    std::string path;
    // Every byte except letters, digits and "/-_.~" is percent-encoded. For example, a space,
    // 0x20, becomes hex[2] and hex[0], giving "%20".
    for (unsigned char c : name) {
      static const char hex[] = "0123456789ABCDEF";
      if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
        path += static_cast<char>(c);
      } else {
        path += {'%', hex[c >> 4], hex[c & 15]};
      }
    }
    must_run({"/usr/bin/curl", "-sf", "--aws-sigv4", "aws:amz:eu-central-1:s3", "--user",
              "KESTROTESTKEY:s3-secret-key-42", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T",
              tmp.string(), "http://127.0.0.1:" + std::to_string(port_) + "/backups/" + path});
  }
};

// Falls back to "root" when the user has no passwd entry.
std::string user_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "root";
}

class SftpTestStore : public ServedTestStore<ThrottledServer> {
 public:
  // Creates the client's key pair in service_home/.ssh, authorizes its public half for sshd, makes
  // a host key and sets up PAM.
  SftpTestStore(const fs::path& root, const fs::path& service_home) : ServedTestStore(root / "sftp") {
    fs::create_directories(root_ / "backups");
    fs::create_directories(service_home / ".ssh");
    ::chmod((service_home / ".ssh").c_str(), 0700);
    must_run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
              (service_home / ".ssh" / "id_ed25519").string()});
    fs::copy_file(service_home / ".ssh" / "id_ed25519.pub", root_ / "authorized_keys");
    new_host_key();
    // Password log-in without a system account: sshd's PAM goes to pam_wrapper's own module,
    // which checks the user against a file of the test's.
    const std::string matrix =
        "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" + (root_ / "passdb").string();
    fs::create_directories(root_ / "pam");
    std::ofstream(root_ / "pam" / "sshd")
        << "auth required " << matrix << "\naccount required " << matrix << "\npassword required " << matrix
        << "\nsession required " << matrix << "\n";
    // One entry: the current user with kSftpPassword, for the service sshd.
    std::ofstream(root_ / "passdb") << user_name() << ":" << kSftpPassword << ":sshd\n";
  }
  std::string provider() const override { return "sftp"; }
  json credentials() const override {
    // No password: the login is by the user's own key in ~/.ssh.
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(port_)},
            {"username", user_name()},
            {"password", ""},
            {"path", folder().string()}};
  }
  fs::path folder() const override { return root_ / "backups"; }
  void start(bool slow) override {
    // Only when running as root; other users are not given this folder.
    if (::getuid() == 0) fs::create_directories("/run/sshd");  // sshd's privilege separation
    // No Port line: the port comes with -p, where "{port}" becomes the inner port when slow.
    std::ofstream(root_ / "sshd_config")
        << "ListenAddress 127.0.0.1\nHostKey " << (root_ / "host_key").string() << "\nPidFile "
        << (root_ / "sshd.pid").string() << "\nAuthorizedKeysFile " << (root_ / "authorized_keys").string()
        << "\nStrictModes no\nUsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication yes\n"
           "PubkeyAuthentication yes\nPermitRootLogin yes\nSubsystem sftp internal-sftp\n"
           "LogLevel ERROR\n";
    // LD_PRELOAD loads pam_wrapper into sshd, and the two PAM_WRAPPER variables point it at the
    // test's own pam folder.
    server_.start({"/usr/sbin/sshd", "-D", "-e", "-f", (root_ / "sshd_config").string(), "-p", "{port}"},
                  port_, slow, root_,
                  {{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so"},
                   {"PAM_WRAPPER", "1"},
                   {"PAM_WRAPPER_SERVICE_DIR", (root_ / "pam").string()}});
  }
  // The old pair is removed first, so ssh-keygen writes a new one without asking to overwrite.
  void new_host_key() {
    fs::remove(root_ / "host_key");
    fs::remove(root_ / "host_key.pub");
    must_run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (root_ / "host_key").string()});
  }
};

}  // namespace

std::unique_ptr<TestStore> make_local_store(const fs::path& root) {
  return std::make_unique<LocalTestStore>(root);
}

std::unique_ptr<TestStore> make_ftp_store(const fs::path& root) {
  return std::make_unique<FtpTestStore>(root);
}
std::unique_ptr<TestStore> make_ftps_store(const fs::path& root) {
  return std::make_unique<FtpsTestStore>(root);
}
// Throws std::bad_cast for any store that is not the FTPS one.
fs::path ftps_certificate(const TestStore& store) { return dynamic_cast<const FtpsTestStore&>(store).cert(); }
std::unique_ptr<TestStore> make_s3_store(const fs::path& root) { return std::make_unique<S3TestStore>(root); }
std::unique_ptr<TestStore> make_sftp_store(const fs::path& root, const fs::path& service_home) {
  return std::make_unique<SftpTestStore>(root, service_home);
}

// Stops the SFTP server, gives it a new host key and starts it again unthrottled. Clients then
// meet a host key unlike the one they saw before. Throws std::bad_cast for other stores.
void change_sftp_host_key(TestStore& store) {
  auto& sftp = dynamic_cast<SftpTestStore&>(store);
  sftp.stop();
  sftp.new_host_key();
  sftp.start(false);
}

}  // namespace kestro::testing
