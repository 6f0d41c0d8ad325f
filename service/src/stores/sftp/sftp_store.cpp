/*
 * The SFTP destination, built on FileServerStore and libcurl's SSH support. The constructor
 * settles how to log in: the password if one was given, otherwise the first of three private keys
 * found in ~/.ssh. It also makes sure the known-hosts file exists. set_login hands that choice to
 * each curl handle together with the host-key callback. key_cb checks the server's key through
 * check_host_key and records a changed key in host_key_changed_, which explain() reports ahead of
 * curl's own error code. File operations are sent as quoted commands on paths built by
 * command_path.
 */
#include "stores/sftp/sftp_store.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "stores/address.hpp"
#include "stores/file_server/file_server_store.hpp"
#include "stores/sftp/known_hosts.hpp"

namespace kestro::service {
namespace {

using namespace curl_io;
using address::url_host;

class SftpStore : public FileServerStore {
 public:
  SftpStore(const StoreCredentials& creds, fs::path known_hosts, const std::atomic<bool>& stop)
      : FileServerStore("sftp", "SFTP", creds, 22, stop), known_hosts_(std::move(known_hosts)) {
    if (user_.empty()) throw RemoteError("No user name was given for the SFTP server");
    if (password_.empty()) {
      const char* home = std::getenv("HOME");
      // The order decides which key wins: an ed25519 key is used over ECDSA and RSA keys in the
      // same folder. Without HOME, no key is looked for and the constructor throws below.
      for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        const fs::path p = fs::path(home ? home : "") / ".ssh" / name;
        if (home && fs::exists(p)) {
          key_file_ = p;
          break;
        }
      }
      if (key_file_.empty()) {
        throw RemoteError(
            "No password was given and no SSH key was found in ~/.ssh "
            "(id_ed25519, id_ecdsa or id_rsa) to log in to the SFTP server");
      }
    }
    // The file is created before any connection, so the file libssh2 later rewrites already has
    // the private mode.
    create_known_hosts(known_hosts_);
  }

  void remove_file(const std::string& name) override { commands({"rm " + quoted(name)}, Op::Remove); }
  // rmdir needs an empty folder, so every name that names_in returns is removed with rm first. All
  // of them go to the server as one batch of commands.
  void remove_folder(const std::string& name) override {
    std::vector<std::string> cmds;
    for (const auto& n : names_in(name))
      cmds.push_back("rm " + quoted(name + "/" + n));
    cmds.push_back("rmdir " + quoted(name));
    commands(cmds, Op::Remove);
  }
  void make_folder(const std::string& name) override { commands({"mkdir " + quoted(name)}, Op::Upload); }
  void rename(const std::string& from, const std::string& to) override {
    commands({"rename " + quoted(from) + " " + quoted(to)}, Op::Command);
  }

 protected:
  // An absolute path is absolute on the server; any other is inside the user's home ("/~/").
  std::string folder_url() override {
    std::string url = base_url();
    if (folder_.empty()) return url + "~/";
    if (folder_.front() == '/') {
      return url + escape_path(handle_.get(), folder_.substr(1)) + (folder_.size() > 1 ? "/" : "");
    }
    return url + "~/" + escape_path(handle_.get(), folder_) + "/";
  }
  std::string command_path(const std::string& name) const override {
    // Examples with name "x": an empty folder_ gives "/~/x"; "/" gives "/x"; "/srv/b" gives
    // "/srv/b/x"; "backups" gives "/~/backups/x".
    if (folder_.empty()) return "/~/" + name;
    if (folder_.front() == '/') return folder_ == "/" ? "/" + name : folder_ + "/" + name;
    return "/~/" + folder_ + "/" + name;
  }
  // libcurl's quoting of a path with blanks: double quotes, with \ and " escaped.
  std::string quoted(const std::string& name) const {
    std::string out = "\"";
    // The full command path is quoted, not the bare name. For example, a"b in folder "/d" becomes
    // "/d/a\"b" inside the outer double quotes.
    for (char c : command_path(name)) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  void set_login(CURL* h) override {
    if (!password_.empty()) {
      curl().curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
      curl().curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES,
                              static_cast<long>(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
    } else {
      // Key login: only public-key authentication is offered, so a server that asks for a password
      // fails with login denied.
      curl().curl_easy_setopt(h, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PUBLICKEY));
      curl().curl_easy_setopt(h, CURLOPT_SSH_PRIVATE_KEYFILE, key_file_.c_str());
      const fs::path pub = key_file_.string() + ".pub";
      // Empty: libssh2 derives the public key from the private one.
      pub_text_ = fs::exists(pub) ? pub.string() : "";
      curl().curl_easy_setopt(h, CURLOPT_SSH_PUBLIC_KEYFILE, pub_text_.c_str());
    }
    // New folders created on the server get mode 0700.
    curl().curl_easy_setopt(h, CURLOPT_NEW_DIRECTORY_PERMS, 0700L);
    curl().curl_easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, known_hosts_.c_str());
    curl().curl_easy_setopt(h, CURLOPT_SSH_KEYFUNCTION, key_cb);
    curl().curl_easy_setopt(h, CURLOPT_SSH_KEYDATA, this);
    // Cleared for each handle, so a rejection from an earlier connection cannot change the message
    // for this one.
    host_key_changed_ = false;
  }

  std::string explain(CURLcode rc, long, Op op, const std::string& detail) override {
    // A recorded host-key change wins over whatever code curl returned, since that code alone does
    // not say the key differed.
    if (host_key_changed_) {
      return "The host key of " + url_host(host_) + ":" + std::to_string(port_) +
             " has changed since the first connection, so the connection was refused: the server may "
             "be an impostor. If it was reinstalled, remove its line from " +
             known_hosts_.string();
    }
    switch (rc) {
      case CURLE_LOGIN_DENIED:
        // Without a password the login was by key, so the message names the key file that was
        // tried.
        if (password_.empty()) {
          return "Wrong login: " + describe() + " refused the user \"" + user_ + "\" with the SSH key " +
                 key_file_.string();
        }
        return "Wrong login: " + describe() + " refused the user \"" + user_ + "\" with this password";
      case CURLE_PEER_FAILED_VERIFICATION:
        return "The host key of " + describe() + " was refused (" + detail + ")";
      case CURLE_REMOTE_FILE_NOT_FOUND:
        if (op == Op::Upload) return "The folder " + folder_text() + " does not exist on " + describe();
        if (op == Op::List) return "The folder " + folder_text() + " does not exist on " + describe();
        return describe() + " failed: " + detail;
      // The same code reads differently by operation: while listing, the folder cannot be opened;
      // during any other operation, writing was refused.
      case CURLE_REMOTE_ACCESS_DENIED:
        if (op == Op::List)
          return "The folder " + folder_text() + " cannot be opened on " + describe() +
                 " (permission denied)";
        return "No write permission in the folder " + folder_text() + " on " + describe();
      case CURLE_UPLOAD_FAILED:
        return "No write permission in the folder " + folder_text() + " on " + describe();
      case CURLE_QUOTE_ERROR:
        if (op == Op::Remove)
          return "Cannot delete in the folder " + folder_text() + " on " + describe() + " (" + detail + ")";
        return "No write permission in the folder " + folder_text() + " on " + describe() + " (" + detail +
               ")";
      case CURLE_SSH:
        return "The SSH connection to " + describe() + " failed (" + detail + ")";
      default:
        return describe() + " failed: " + detail;
    }
  }

 private:
  // Turns libcurl's key type into the type word written in the known-hosts line. A type not listed
  // is kept as "unknown".
  static const char* key_type_name(curl_khtype t) {
    switch (t) {
      case CURLKHTYPE_RSA1:
        return "rsa1";
      case CURLKHTYPE_RSA:
        return "ssh-rsa";
      case CURLKHTYPE_DSS:
        return "ssh-dss";
      case CURLKHTYPE_ECDSA:
        return "ecdsa-sha2-nistp256";
      case CURLKHTYPE_ED25519:
        return "ssh-ed25519";
      default:
        return "unknown";
    }
  }

  // libcurl's check of the server's key, done against the service's own file.
  static int key_cb(CURL*, const curl_khkey*, const curl_khkey* found, curl_khmatch, void* user) {
    auto* self = static_cast<SftpStore*>(user);
    // A positive len means `found->key` holds raw bytes, which are base64-encoded. A zero len
    // means it is already a zero-terminated text and is taken as it is.
    const std::string key =
        found->len > 0 ? base64_encode(std::string_view(found->key, found->len)) : std::string(found->key);
    // Known and Added accept the key. Changed rejects it and sets the flag for explain().
    // Unwritable rejects without the flag, so explain() words the message from curl's code.
    switch (
        check_host_key(self->known_hosts_, self->host_, self->port_, key_type_name(found->keytype), key)) {
      case HostKeyCheck::Known:
      case HostKeyCheck::Added:
        return CURLKHSTAT_FINE;
      case HostKeyCheck::Changed:
        self->host_key_changed_ = true;
        return CURLKHSTAT_REJECT;
      case HostKeyCheck::Unwritable:
        break;
    }
    return CURLKHSTAT_REJECT;
  }

  fs::path known_hosts_;
  fs::path key_file_;
  std::string pub_text_;
  bool host_key_changed_ = false;
};

}  // namespace

// Construction runs the checks, so a missing user name, or no password and no key in ~/.ssh,
// throws RemoteError here.
std::unique_ptr<RemoteDestination> open_sftp_store(const StoreCredentials& creds, const fs::path& known_hosts,
                                                   const std::atomic<bool>& stop) {
  return std::make_unique<SftpStore>(creds, known_hosts, stop);
}

}  // namespace kestro::service
