// The destination of a backup as the page sets it in a run's options: a local folder or a
// remote store of one provider, with the credentials typed for it.
#pragma once

#include <string>

#include "core/json.hpp"

namespace kestro::service {

// "cloudCredentials": one record for every provider, so that switching the provider keeps
// what was typed for the others. Each provider reads its own keys (registry.hpp).
struct StoreCredentials {
  std::string host, port, username, password, path;    // FTP, SFTP, Mega; host: S3's endpoint
  std::string access_key, secret_key, bucket, region;  // S3
  std::string email, auth_token, refresh_token;        // the sign-in stores
};

struct DestinationSettings {
  std::string type = "local";    // "destinationType": "local" or "cloud"
  std::string provider = "ftp";  // "cloudProvider"
  StoreCredentials credentials;
  bool remote() const { return type == "cloud"; }
};

// Reads "destinationType", "cloudProvider" and "cloudCredentials" of the options; BadRequest
// naming the first of them that is wrong (a key of `where`). With `checked`, the keys that
// were sent go into it as they are stored: the credentials in the order they came, unknown
// ones dropped.
DestinationSettings read_destination_settings(const ojson& options, const std::string& where = "options",
                                              ojson* checked = nullptr);

}  // namespace kestro::service
