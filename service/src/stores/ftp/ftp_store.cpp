/*
 * FTP on top of FileServerStore. It builds the folder both as a URL and as the path that FTP
 * commands take. Deletes, renames and new folders are sent as quote commands through commands(),
 * with no transfer. The login tries explicit TLS, and libcurl codes are turned into texts for the
 * operator. open_ftp_store only constructs the store; nothing connects until the first operation.
 */
#include "stores/ftp/ftp_store.hpp"

#include <algorithm>

#include "stores/address.hpp"
#include "stores/file_server/file_server_store.hpp"

namespace kestro::service {
namespace {

using namespace curl_io;

class FtpStore : public FileServerStore {
 public:
  FtpStore(const StoreCredentials& creds, const std::atomic<bool>& stop)
      : FileServerStore("ftp", "FTP", creds, 21, stop) {
    // An empty user name logs in as "anonymous".
    if (user_.empty()) user_ = "anonymous";
  }

  void remove_file(const std::string& name) override { commands({"DELE " + command_path(name)}, Op::Remove); }
  // Sends one DELE for each listed name and then RMD for the emptied folder, all in this order on
  // one request.
  void remove_folder(const std::string& name) override {
    std::vector<std::string> list;
    for (const auto& n : names_in(name))
      list.push_back("DELE " + command_path(name + "/" + n));
    list.push_back("RMD " + command_path(name));
    commands(list, Op::Remove);
  }
  // Many servers list names that start with "." only when asked with "-a"; a server that takes
  // "-a" for a name answers that it is not there, and its plain listing is all there is.
  std::vector<std::string> all_names() override {
    // Errors of the plain listing propagate; only the "-a" attempt is allowed to fail.
    auto out = names("");
    std::vector<std::string> hidden;
    try {
      hidden = listing("NLST -a");
    } catch (const RemoteError&) {
    }
    for (const auto& n : hidden) {
      // Names from the "-a" listing are merged in without duplicates, after the plain listing's
      // order.
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    return out;
  }
  // Op::Upload makes a failure read as missing write permission.
  void make_folder(const std::string& name) override { commands({"MKD " + command_path(name)}, Op::Upload); }
  void rename(const std::string& from, const std::string& to) override {
    // RNFR and RNTO must follow each other, so they go in one command list.
    commands({"RNFR " + command_path(from), "RNTO " + command_path(to)}, Op::Command);
  }

 protected:
  // An absolute path starts at the server's root ("%2F"); any other is inside the login folder.
  std::string folder_url() override {
    if (folder_.empty()) return base_url();
    // "/backups" gives base + "%2Fbackups/", while "/" alone gives base + "%2F" with no extra
    // slash; the relative "backups" gives base + "backups/".
    if (folder_.front() == '/') {
      return base_url() + "%2F" + escape_path(handle_.get(), folder_.substr(1)) +
             (folder_.size() > 1 ? "/" : "");
    }
    return base_url() + escape_path(handle_.get(), folder_) + "/";
  }
  std::string command_path(const std::string& name) const override {
    if (folder_.empty()) return name;
    // With an empty folder, "a.zip" stays "a.zip"; with "/", it becomes "/a.zip"; with "/backups",
    // it becomes "/backups/a.zip".
    return folder_ == "/" ? "/" + name : folder_ + "/" + name;
  }
  void set_login(CURL* h) override {
    curl().curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
    // Explicit TLS whenever the server offers it; its certificate is checked.
    curl().curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  }
  std::string explain(CURLcode rc, long response, Op op, const std::string& detail) override {
    switch (rc) {
      case CURLE_LOGIN_DENIED:
        return "Wrong login: " + describe() + " refused the user \"" + user_ + "\" with this password";
      case CURLE_PEER_FAILED_VERIFICATION:
        return "The TLS certificate of " + describe() + " is not trusted (" + detail + ")";
      case CURLE_SSL_CONNECT_ERROR:
        return "The TLS connection to " + describe() + " failed (" + detail + ")";
      case CURLE_REMOTE_ACCESS_DENIED:
        // Denied access while listing means the folder could not be entered; for any other
        // operation, it means writing was refused.
        if (op == Op::List)
          return "The folder " + folder_text() + " does not exist on " + describe() + " or cannot be opened";
        return "No write permission in the folder " + folder_text() + " on " + describe();
      case CURLE_UPLOAD_FAILED:
        return "No write permission in the folder " + folder_text() + " on " + describe() +
               " (the server answered " + std::to_string(response) + ")";
      case CURLE_QUOTE_ERROR:
        if (op == Op::Remove)
          return "Cannot delete in the folder " + folder_text() + " on " + describe() + " (" + detail + ")";
        return "No write permission in the folder " + folder_text() + " on " + describe() + " (" + detail +
               ")";
      default:
        return describe() + " failed: " + detail;
    }
  }
};

}  // namespace

std::unique_ptr<RemoteDestination> open_ftp_store(const StoreCredentials& creds,
                                                  const std::atomic<bool>& stop) {
  return std::make_unique<FtpStore>(creds, stop);
}

}  // namespace kestro::service
