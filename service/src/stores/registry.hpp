// The remote stores by provider: their names, the credentials each reads and which of them are
// secret, and how each is opened. The one place a provider is named.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "stores/destination.hpp"
#include "stores/settings.hpp"

namespace kestro::service {

// A key of "cloudCredentials" and the field it is read into.
struct CredentialKey {
  const char* key;
  std::string StoreCredentials::*field;
};

// Every key of "cloudCredentials", in the order the reader checks them.
const std::vector<CredentialKey>& credential_keys();
const CredentialKey* find_credential_key(const std::string& key);

using OpenStore = std::function<std::unique_ptr<RemoteDestination>(
    const StoreCredentials& creds, const fs::path& data_folder, const std::atomic<bool>& stop)>;

struct StoreProvider {
  const char* id;                 // "cloudProvider"
  const char* display_name;       // "Amazon S3 (or S3-compatible)"
  std::vector<const char*> keys;  // the credential keys it reads
  bool browser_sign_in;           // signed in to in the browser (not served by this build)
  // Throws RemoteError for credentials that cannot work. Empty for a provider this build
  // cannot reach (it needs its provider's sign-in service on the internet).
  OpenStore open;
};

// In the order the page offers them.
const std::vector<StoreProvider>& store_providers();
// Null for an unknown id.
const StoreProvider* find_store_provider(const std::string& id);
// A provider this build can back up to.
bool reachable_provider(const std::string& id);
// The providers signed in to in the browser, and the refusal of any other id for that sign-in
// ("provider must be \"onedrive\" or \"gdrive\"").
bool signs_in_by_browser(const std::string& id);
std::string not_a_browser_sign_in(const std::string& where);
// The name shown for a provider ("ftp" is "FTP"); an unknown id as it is.
std::string provider_display_name(const std::string& id);
// The message for a provider this build cannot reach.
std::string unsupported_store_message(const std::string& provider);
// The keys of "cloudCredentials" that hold secrets (masked in logs, sealed at rest), as the
// one list of secret fields (core/secret_fields.hpp) names them.
std::vector<std::string> secret_credential_keys();

// The remote store of the settings. `data_folder` keeps the SFTP host keys (known_hosts).
// Throws RemoteError for a provider this build cannot reach or for credentials that cannot
// work (no host, no bucket...). `stop` aborts a transfer.
std::unique_ptr<RemoteDestination> open_remote_store(const DestinationSettings& settings,
                                                     const fs::path& data_folder,
                                                     const std::atomic<bool>& stop);

}  // namespace kestro::service
