/*
 * Holds two static tables: the credential keys of "cloudCredentials", each with the member of
 * StoreCredentials it fills, and the providers, each with the keys it reads and how it is opened.
 * Every lookup walks one of these tables by id, and the yes/no questions and messages are derived
 * from the provider entries, so a provider is added by adding an entry. open_remote_store joins
 * the two tables: it finds the provider, copies only that provider's keys into a fresh credentials
 * object through the member pointers, then calls the provider's opener.
 */
#include "stores/registry.hpp"

#include <algorithm>

#include "core/secret_fields.hpp"
#include "stores/ftp/ftp_store.hpp"
#include "stores/s3/s3_store.hpp"
#include "stores/sftp/sftp_store.hpp"

namespace kestro::service {

const std::vector<CredentialKey>& credential_keys() {
  // Built once, on the first call; the member pointer lets a value be copied between two
  // StoreCredentials objects without naming the field, as open_remote_store does.
  static const std::vector<CredentialKey> keys = {
      {"host", &StoreCredentials::host},
      {"port", &StoreCredentials::port},
      {"username", &StoreCredentials::username},
      {"password", &StoreCredentials::password},
      {"path", &StoreCredentials::path},
      {"accessKey", &StoreCredentials::access_key},
      {"secretKey", &StoreCredentials::secret_key},
      {"bucket", &StoreCredentials::bucket},
      {"region", &StoreCredentials::region},
      {"email", &StoreCredentials::email},
      {"authToken", &StoreCredentials::auth_token},
      {"refreshToken", &StoreCredentials::refresh_token},
  };
  return keys;
}

const CredentialKey* find_credential_key(const std::string& key) {
  const auto& keys = credential_keys();
  const auto it =
      std::find_if(keys.begin(), keys.end(), [&](const CredentialKey& k) { return key == k.key; });
  // The pointer is into the static table, so it stays valid for the whole program; null when no
  // key matches exactly.
  return it == keys.end() ? nullptr : &*it;
}

const std::vector<StoreProvider>& store_providers() {
  // A null opener marks a provider this build cannot reach: reachable_provider answers false for
  // it, and open_remote_store refuses it with unsupported_store_message.
  static const std::vector<StoreProvider> providers = {
      {"ftp",
       "FTP",
       {"host", "port", "username", "password", "path"},
       false,
       [](const StoreCredentials& c, const fs::path&, const std::atomic<bool>& stop) {
         return open_ftp_store(c, stop);
       }},
      {"sftp",
       "SFTP",
       {"host", "port", "username", "password", "path"},
       false,
       [](const StoreCredentials& c, const fs::path& data_folder, const std::atomic<bool>& stop) {
         // Only SFTP uses the data folder, where it keeps its host keys in the file known_hosts.
         return open_sftp_store(c, data_folder / "known_hosts", stop);
       }},
      {"s3",
       "Amazon S3 (or S3-compatible)",
       {"host", "accessKey", "secretKey", "bucket", "region"},
       false,
       [](const StoreCredentials& c, const fs::path&, const std::atomic<bool>& stop) {
         return open_s3_store(c, stop);
       }},
      {"onedrive", "OneDrive", {"authToken", "refreshToken"}, true, nullptr},
      {"gdrive", "Google Drive", {"authToken", "refreshToken"}, true, nullptr},
      {"mega", "Mega", {"email", "password", "path"}, false, nullptr},
  };
  return providers;
}

const StoreProvider* find_store_provider(const std::string& id) {
  const auto& all = store_providers();
  const auto it = std::find_if(all.begin(), all.end(), [&](const StoreProvider& p) { return id == p.id; });
  return it == all.end() ? nullptr : &*it;
}

bool reachable_provider(const std::string& id) {
  const StoreProvider* p = find_store_provider(id);
  return p && p->open;
}

bool signs_in_by_browser(const std::string& id) {
  const StoreProvider* p = find_store_provider(id);
  return p && p->browser_sign_in;
}

std::string not_a_browser_sign_in(const std::string& where) {
  std::string list;
  for (const auto& p : store_providers()) {
    // With onedrive and gdrive marked, this builds the two ids in double quotes joined by " or ",
    // so where = "provider" yields: provider must be "onedrive" or "gdrive".
    if (p.browser_sign_in) list += (list.empty() ? "\"" : " or \"") + std::string(p.id) + "\"";
  }
  return where + " must be " + list;
}

std::string provider_display_name(const std::string& id) {
  const StoreProvider* p = find_store_provider(id);
  return p ? p->display_name : id;
}

std::string unsupported_store_message(const std::string& provider) {
  return "The remote store " + provider_display_name(provider) +
         " is not supported by this build of the backup service: it needs its provider's sign-in "
         "service on the internet; choose FTP, SFTP, S3 or a local folder";
}

std::vector<std::string> secret_credential_keys() {
  std::vector<std::string> out;
  for (const auto& k : credential_keys()) {
    // Which credentials are secret is decided by the shared list of secret fields, asked here for
    // the path cloudCredentials/key.
    if (is_secret_field(SecretRecord::BackupOptions, {"cloudCredentials", k.key})) out.push_back(k.key);
  }
  return out;
}

std::unique_ptr<RemoteDestination> open_remote_store(const DestinationSettings& settings,
                                                     const fs::path& data_folder,
                                                     const std::atomic<bool>& stop) {
  const StoreProvider* p = find_store_provider(settings.provider);
  if (!p || !p->open) throw RemoteError(unsupported_store_message(settings.provider));
  // Each store sees only the keys of its own provider.
  StoreCredentials own;
  for (const char* key : p->keys) {
    // Every key a provider lists must be in credential_keys, because the lookup's result is
    // dereferenced without a check; for s3 this copies host, accessKey, secretKey, bucket and
    // region and leaves every other field empty.
    const auto field = find_credential_key(key)->field;
    own.*field = settings.credentials.*field;
  }
  return p->open(own, data_folder, stop);
}

}  // namespace kestro::service
