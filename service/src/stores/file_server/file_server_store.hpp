// What FTP and SFTP share: one libcurl handle whose connection is reused from one operation to
// the next, the folder, the login, listing, uploading, and the texts of the failures both have.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "stores/curl/curl.hpp"
#include "stores/destination.hpp"
#include "stores/settings.hpp"

namespace kestro::service {

class FileServerStore : public RemoteDestination {
 public:
  // `scheme` is also the one protocol its transfers may use; `label` names it ("FTP").
  FileServerStore(std::string scheme, std::string label, const StoreCredentials& creds, int default_port,
                  const std::atomic<bool>& stop);

  std::string location() const override;
  std::string describe() const override;
  void probe() override;
  std::vector<std::string> names(const std::string& prefix) override;
  void put(const fs::path& file, const std::string& name, const UploadProgress& progress) override;
  bool renames() const override { return true; }

 protected:
  using Op = curl_io::Op;

  std::string folder_text() const { return folder_.empty() ? "the login folder" : "\"" + folder_ + "\""; }
  // The folder as a URL, ending in "/".
  virtual std::string folder_url() = 0;
  // The folder as the protocol's commands take it, ending in "/" (or empty: the login folder).
  virtual std::string command_path(const std::string& name) const = 0;
  virtual void set_login(CURL* h) = 0;
  virtual std::string explain(CURLcode rc, long response, Op op, const std::string& detail) = 0;

  // The names in the folder, listed by `command` in place of the protocol's own ("NLST -a").
  std::vector<std::string> listing(const std::string& command);
  std::string base_url() const;
  // The names in the folder `sub` of the store's folder.
  std::vector<std::string> names_in(const std::string& sub);
  // Runs commands (renames, deletes, folders) without a transfer.
  void commands(const std::vector<std::string>& list, Op op);
  void perform(const std::string& url, Op op, const std::function<void(CURL*)>& configure,
               const std::vector<std::string>* quote = nullptr);
  std::optional<std::string> common_explain(CURLcode rc, Op op, const std::string& detail) const;

  std::string scheme_, label_;
  std::string host_;
  int port_ = 0;
  std::string user_, password_, folder_;
  curl_io::CurlHandle handle_;
  curl_io::CurlList quote_;
};

}  // namespace kestro::service
