/*
 * Builds an S3 destination from stored credentials. The constructor checks the key, bucket, region
 * and endpoint and fixes the base URL once. Every operation then goes through request, which
 * reuses the one curl handle after a reset, has libcurl sign with SigV4, and turns transport
 * failures and S3 error codes into RemoteError messages. names pages through a delimited listing,
 * put streams a file, and removals delete keys one at a time. Folders exist only as key prefixes,
 * so make_folder does nothing and rename always throws.
 */
#include "stores/s3/s3_store.hpp"

#include <cctype>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "stores/address.hpp"
#include "stores/curl/curl.hpp"
#include "stores/s3/s3_xml.hpp"

namespace kestro::service {
namespace {

using namespace curl_io;
using address::has_control;
using address::trim;

// S3 and S3-compatible services, path-style at a custom endpoint, virtual-hosted at Amazon.
class S3Store : public RemoteDestination {
 public:
  S3Store(const StoreCredentials& creds, const std::atomic<bool>& stop) : RemoteDestination(stop) {
    access_ = trim(creds.access_key);
    secret_ = creds.secret_key;
    bucket_ = trim(creds.bucket);
    region_ = trim(creds.region);
    // An empty region falls back to us-east-1, which then also goes into the host name and the
    // signing scope.
    if (region_.empty()) region_ = "us-east-1";
    if (access_.empty() || secret_.empty())
      throw RemoteError("The access key ID and the secret access key are both needed for S3");
    if (bucket_.empty()) throw RemoteError("No bucket name was given for S3");
    // The bucket name is put into the host name or the path without escaping, so only these
    // characters are let through.
    for (unsigned char c : bucket_) {
      if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) {
        throw RemoteError("The bucket name \"" + bucket_ +
                          "\" is not valid: letters, digits, '-', '.' and '_' only");
      }
    }
    for (unsigned char c : region_) {
      if (!(std::isalnum(c) || c == '-')) throw RemoteError("The region \"" + region_ + "\" is not valid");
    }
    if (has_control(access_)) throw RemoteError("The access key ID must not hold control characters");
    std::string endpoint = trim(creds.host);
    if (endpoint.empty()) {
      const bool dotted = bucket_.find('.') != std::string::npos;
      host_label_ =
          dotted ? "s3." + region_ + ".amazonaws.com" : bucket_ + ".s3." + region_ + ".amazonaws.com";
      base_ = "https://" + host_label_ + (dotted ? "/" + bucket_ + "/" : "/");
    } else {
      std::string scheme = "https";
      if (endpoint.rfind("http://", 0) == 0) {
        scheme = "http";
        endpoint = endpoint.substr(7);
      } else if (endpoint.rfind("https://", 0) == 0) {
        endpoint = endpoint.substr(8);
      } else if (endpoint.find("://") != std::string::npos) {
        throw RemoteError("The endpoint \"" + endpoint + "\" must be an http:// or https:// address");
      }
      // Trailing slashes are dropped, so "host:9000/" is accepted, before the stricter character
      // check below.
      while (!endpoint.empty() && endpoint.back() == '/')
        endpoint.pop_back();
      host_label_ = endpoint;
      for (unsigned char c : endpoint) {
        // The endpoint may hold only a host and port: whitespace, control characters, a path, user
        // info, a query or a fragment all fail here.
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\') {
          throw RemoteError("The endpoint \"" + endpoint + "\" is not a valid address (host and port only)");
        }
      }
      if (endpoint.empty()) throw RemoteError("The endpoint address is empty");
      base_ = scheme + "://" + endpoint + "/" + bucket_ + "/";
      // Only a custom endpoint sets scheme_, which set_common_options receives. An Amazon host
      // keeps the https default.
      scheme_ = scheme;
    }
  }

  std::string location() const override { return "s3://" + host_label_ + "/" + bucket_; }
  std::string describe() const override { return "the bucket \"" + bucket_ + "\" at " + host_label_; }
  bool renames() const override { return false; }
  void make_folder(const std::string&) override {}
  void rename(const std::string&, const std::string&) override { throw RemoteError("S3 has no renames"); }

  void probe() override {
    // Writes a small object under a random name and deletes it again, so both write and delete
    // permission are tried. Either failure throws from request.
    const std::string name = ".kestro-probe-" + random_id(8);
    std::string body = "kestro-api write test\n";
    // POSTFIELDS supplies the body from the local string, and request later sets the verb to PUT.
    request("PUT", key_url(name), Op::Upload, [&](CURL* h) {
      curl().curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    });
    remove_file(name);
  }

  // The reply's own <Prefix> is no name in it, and a folder's listing ("x/") never holds the
  // folder itself (an object "x/" is a folder made by hand, and "x" is beside the folder).
  std::vector<std::string> names(const std::string& prefix) override {
    std::vector<std::string> out;
    std::string token;
    for (;;) {
      // The parameters in sorted order: the signature covers them in that order, and this
      // libcurl signs the query as it is written.
      std::string url = base_ + "?";
      // The continuation token is added only from the second page on.
      if (!token.empty()) url += "continuation-token=" + escape(handle_.get(), token) + "&";
      url += "delimiter=%2F&list-type=2&prefix=" + escape(handle_.get(), prefix);
      const auto page = read_s3_listing(request("GET", url, Op::List, [](CURL*) {}));
      if (!page)
        throw RemoteError("The S3 service at " + host_label_ + " answered a listing that cannot be read");
      for (const auto& key : page->keys) {
        if (listed(key, prefix)) out.push_back(key);
      }
      // A common prefix such as "x/y/" under prefix "x/" is returned as the name "x/y". Entries
      // without a trailing slash are skipped.
      for (auto folder : page->prefixes) {
        if (folder.empty() || folder.back() != '/') continue;
        folder.pop_back();
        if (listed(folder, prefix)) out.push_back(folder);
      }
      if (!page->truncated) break;
      // A listing cut short would make a taken name look free.
      if (page->next_token.empty() || page->next_token == token) {
        throw RemoteError("The S3 service at " + host_label_ +
                          " answered a listing that cannot be continued");
      }
      token = page->next_token;
    }
    return out;
  }

  void put(const fs::path& file, const std::string& name, const UploadProgress& progress) override {
    UploadSource source(file, progress);
    request("PUT", key_url(name), Op::Upload, [&](CURL* h) { source.set(h); });
  }

  void remove_file(const std::string& name) override {
    request("DELETE", key_url(name), Op::Remove, [](CURL*) {});
  }

  void remove_folder(const std::string& name) override {
    // Deletes each name the delimited listing returns under "name/". A key already gone counts as
    // deleted, because request accepts 404 for Op::Remove.
    for (const auto& key : names(name + "/"))
      remove_file(key);
  }

 private:
  static bool listed(const std::string& name, const std::string& prefix) {
    // The empty check comes first, so prefix.back() is never reached with an empty prefix. For
    // prefix "x/", the key "x/" itself is excluded, while "x/a" is kept.
    return !name.empty() && name.starts_with(prefix) && !(name == prefix && prefix.back() == '/');
  }

  // The key is escaped as a path, so its slashes become part of the URL path.
  std::string key_url(const std::string& key) { return base_ + escape_path(handle_.get(), key); }

  template <typename F>
  std::string request(const char* method, const std::string& url, Op op, F&& configure) {
    CURL* h = handle_.get();
    // The reset clears every option from the previous request, such as an upload body, before this
    // one is set up.
    curl().curl_easy_reset(h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string body;
    CurlList headers;
    // libcurl signs the request (SigV4); the payload itself is not hashed, so uploads stream.
    headers.add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
    const std::string sigv4 = "aws:amz:" + region_ + ":s3";
    set_common_options(h, url, scheme_, errbuf, this);
    curl().curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl().curl_easy_setopt(h, CURLOPT_USERNAME, access_.c_str());
    curl().curl_easy_setopt(h, CURLOPT_PASSWORD, secret_.c_str());
    curl().curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_string);
    curl().curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // The caller's options come after the common ones, so it can add a body or an upload source.
    configure(h);
    // CUSTOMREQUEST replaces the verb libcurl would otherwise pick, so a body given through
    // POSTFIELDS still goes out as PUT, and DELETE needs no other option.
    curl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    const CURLcode rc = curl().curl_easy_perform(h);
    // An abort is reported as Stopped only while the stop flag is set. Any other abort falls
    // through to the generic failure message.
    if (rc == CURLE_ABORTED_BY_CALLBACK && should_stop()) throw Stopped();
    const std::string detail = errbuf[0] ? errbuf : curl().curl_easy_strerror(rc);
    switch (rc) {
      case CURLE_OK:
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        throw RemoteError("Unknown host \"" + host_label_ + "\": the name cannot be resolved");
      case CURLE_COULDNT_CONNECT:
        throw RemoteError("The connection to " + host_label_ +
                          " was refused: no S3 service is listening there");
      case CURLE_OPERATION_TIMEDOUT:
        throw RemoteError("The S3 service at " + host_label_ + " did not answer in time");
      case CURLE_PEER_FAILED_VERIFICATION:
        throw RemoteError("The TLS certificate of " + host_label_ + " is not trusted (" + detail + ")");
      default:
        throw RemoteError("The S3 service at " + host_label_ + " failed: " + detail);
    }
    long status = 0;
    curl().curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) return body;
    // The code is empty when the body is not an S3 Error document, and then the HTTP status is
    // shown instead.
    const std::string code = read_s3_error_code(body);
    const std::string what = code.empty() ? "status " + std::to_string(status) : code;
    // The checks run in order, so a 403 carrying SignatureDoesNotMatch is reported as a wrong
    // login, not as missing permission.
    if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" || code == "InvalidSecurity" ||
        (status == 401 && code.empty())) {
      throw RemoteError("Wrong login: the S3 service refused this access key ID and secret access key (" +
                        what + ")");
    }
    // A bare 404 means a missing bucket only for a listing. For an upload, it reaches the generic
    // message unless the code says NoSuchBucket.
    if (code == "NoSuchBucket" || (status == 404 && op == Op::List)) {
      throw RemoteError("The bucket \"" + bucket_ + "\" does not exist at " + host_label_);
    }
    if (code == "AuthorizationHeaderMalformed" || code == "PermanentRedirect" || status == 301) {
      throw RemoteError("The bucket \"" + bucket_ + "\" is not in the region \"" + region_ + "\" (" + what +
                        ")");
    }
    // A refusal on any non-listing operation, including a delete, is reported as missing write
    // permission.
    if (code == "AccessDenied" || status == 403) {
      if (op == Op::List)
        throw RemoteError("No permission to list the bucket \"" + bucket_ + "\" (" + what + ")");
      throw RemoteError("No write permission in the bucket \"" + bucket_ + "\" (" + what + ")");
    }
    if (status == 404 && op == Op::Remove) return body;  // gone already
    throw RemoteError("The S3 service at " + host_label_ + " answered " + what);
  }

  std::string access_, secret_, bucket_, region_;
  std::string host_label_, base_;
  std::string scheme_ = "https";
  CurlHandle handle_;
};

}  // namespace

// Only the constructor's checks run here; no request is sent until an operation is called.
std::unique_ptr<RemoteDestination> open_s3_store(const StoreCredentials& creds,
                                                 const std::atomic<bool>& stop) {
  return std::make_unique<S3Store>(creds, stop);
}

}  // namespace kestro::service
