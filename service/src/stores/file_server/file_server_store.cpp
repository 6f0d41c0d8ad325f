/*
 * Implements what FTP and SFTP share on one libcurl handle. The constructor validates and
 * normalises the folder. Every operation goes through perform, which resets the handle and loads
 * the quote commands. It then sets the common options, the user and the subclass login, and
 * applies a per-call configure callback before running the transfer. A failure becomes a
 * RemoteError whose text comes from common_explain, or else from the subclass's explain. Listing
 * parses the names out of a directory-only listing, and names_in briefly points folder_ at a
 * subfolder.
 */
#include "stores/file_server/file_server_store.hpp"

#include <fstream>
#include <sstream>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "stores/address.hpp"

namespace kestro::service {

using namespace curl_io;
using address::url_host;

FileServerStore::FileServerStore(std::string scheme, std::string label, const StoreCredentials& creds,
                                 int default_port, const std::atomic<bool>& stop)
    : RemoteDestination(stop), scheme_(std::move(scheme)), label_(std::move(label)) {
  host_ = address::checked_host(creds.host, "server");
  port_ = address::checked_port(creds.port, default_port);
  user_ = creds.username;
  password_ = creds.password;
  folder_ = address::trim(creds.path);
  // The control-character check runs after trimming, on the path exactly as it will be used in
  // URLs and commands.
  if (address::has_control(folder_) || address::has_control(user_)) {
    throw RemoteError("The remote path and the user name must not hold line breaks or control characters");
  }
  // Trailing slashes are stripped, but a lone "/" is kept: "/backups//" becomes "/backups", and
  // "/" stays "/".
  while (folder_.size() > 1 && folder_.back() == '/')
    folder_.pop_back();
}

std::string FileServerStore::location() const {
  std::string where = folder_.empty() ? "" : (folder_.front() == '/' ? folder_ : "/" + folder_);
  return scheme_ + "://" + (user_.empty() ? "" : user_ + "@") + url_host(host_) + ":" +
         std::to_string(port_) + where;
}

std::string FileServerStore::describe() const {
  return "the " + label_ + " server " + url_host(host_) + ":" + std::to_string(port_);
}

void FileServerStore::probe() {
  // Listing first makes a wrong login or a missing folder fail before anything is written.
  names("");
  const std::string probe_name = ".kestro-probe-" + random_id(8);
  const fs::path local = fs::temp_directory_path() / probe_name;
  {
    std::ofstream f(local);
    f << "kestro-api write test\n";
  }
  // Deletes the local probe file on every exit, including when put or remove_file throws.
  struct Remover {
    fs::path p;
    ~Remover() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remover{local};
  put(local, probe_name, {});
  remove_file(probe_name);
}

// The prefix is ignored; the whole folder is listed.
std::vector<std::string> FileServerStore::names(const std::string&) { return listing(""); }

std::vector<std::string> FileServerStore::listing(const std::string& command) {
  std::string body;
  perform(folder_url(), Op::List, [&](CURL* h) {
    // Asks for bare names only; a non-empty command replaces the protocol's own listing request.
    curl().curl_easy_setopt(h, CURLOPT_DIRLISTONLY, 1L);
    if (!command.empty()) curl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, command.c_str());
    curl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_string);
    curl().curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  });
  std::vector<std::string> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    // Lines may end in CRLF: "a.zip\r" becomes "a.zip".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Some servers list "dir/name" for NLST of a folder.
    const auto slash = line.rfind('/');
    if (slash != std::string::npos) line = line.substr(slash + 1);
    if (line.empty() || line == "." || line == "..") continue;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> FileServerStore::names_in(const std::string& sub) {
  // folder_url and command_path read folder_, so the folder is swapped for the call: "/backups"
  // with sub "run1" lists "/backups/run1", and an empty folder lists "run1". Restore puts the old
  // value back even when the listing throws.
  const std::string saved = folder_;
  folder_ = folder_.empty() ? sub : folder_ + "/" + sub;
  struct Restore {
    std::string& f;
    std::string v;
    ~Restore() { f = v; }
  } restore{folder_, saved};
  return names("");
}

void FileServerStore::put(const fs::path& file, const std::string& name, const UploadProgress& progress) {
  UploadSource source(file, progress);
  // handle_.get() creates the handle on first use; the name is escaped piece by piece and appended
  // to the folder URL, which ends in "/".
  perform(folder_url() + escape_path(handle_.get(), name), Op::Upload, [&](CURL* h) {
    source.set(h);
    curl().curl_easy_setopt(h, CURLOPT_NEW_FILE_PERMS, 0600L);
  });
}

std::string FileServerStore::base_url() const {
  // The user is left out of the URL; perform passes it through CURLOPT_USERNAME instead.
  return scheme_ + "://" + url_host(host_) + ":" + std::to_string(port_) + "/";
}

void FileServerStore::commands(const std::vector<std::string>& list, Op op) {
  // NOBODY means no transfer happens; only the quote commands run against the server's base URL.
  perform(
      base_url(), op, [&](CURL* h) { curl().curl_easy_setopt(h, CURLOPT_NOBODY, 1L); }, &list);
}

void FileServerStore::perform(const std::string& url, Op op, const std::function<void(CURL*)>& configure,
                              const std::vector<std::string>* quote) {
  CURL* h = handle_.get();
  // The reset clears every option of the previous operation, including the pointer to its errbuf,
  // which lived on a stack frame that is now gone. The handle itself, and so its connection, is
  // kept.
  curl().curl_easy_reset(h);
  quote_.clear();
  if (quote) {
    for (const auto& q : *quote)
      quote_.add(q);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_common_options(h, url, scheme_, errbuf, this);
  curl().curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str());
  set_login(h);
  configure(h);
  // quote_ is a member, so the list stays alive for the whole perform call.
  if (quote) curl().curl_easy_setopt(h, CURLOPT_QUOTE, quote_.list);
  const CURLcode rc = curl().curl_easy_perform(h);
  if (rc == CURLE_OK) return;
  // A callback abort counts as a stop only while the run's stop is in effect; otherwise it is
  // reported like any other failure.
  if (rc == CURLE_ABORTED_BY_CALLBACK && should_stop()) throw Stopped();
  long response = 0;
  curl().curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response);
  // libcurl's own detailed text is preferred; the generic text for the code is used only when
  // errbuf stayed empty.
  const std::string detail = errbuf[0] ? errbuf : curl().curl_easy_strerror(rc);
  // Network failures get the shared wording; every other code gets the protocol's own text.
  throw RemoteError(common_explain(rc, op, detail).value_or(explain(rc, response, op, detail)));
}

std::optional<std::string> FileServerStore::common_explain(CURLcode rc, Op, const std::string& detail) const {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Unknown host \"" + host_ + "\": the name cannot be resolved";
    case CURLE_COULDNT_CONNECT:
      return "The connection to " + url_host(host_) + ":" + std::to_string(port_) + " was refused: no " +
             label_ + " server is listening on this port";
    case CURLE_OPERATION_TIMEDOUT:
      return describe() + " did not answer in time";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "The connection to " + describe() + " was lost (" + detail + ")";
    default:
      return std::nullopt;
  }
}

}  // namespace kestro::service
