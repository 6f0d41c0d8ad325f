// POST /api/test-cloud-connection, the Connect test of a remote store; the browser sign-in
// (GET /api/auth/url, /api/auth/status) is not served by this build.
#include <atomic>
#include <memory>
#include <vector>

#include "api/reply.hpp"
#include "api/routes.hpp"
#include "core/secret_fields.hpp"
#include "records/backup_request.hpp"
#include "stores/registry.hpp"

namespace kestro::service {
namespace {

// 200 when the store was logged in to and written; 400 for settings that cannot work, 502
// when the store refused or failed, 501 for stores this build cannot reach.
void test_remote_store(const Api& api, const BackupOptions& options, Response& res) {
  const DestinationSettings& destination = options.destination;
  if (!reachable_provider(destination.provider)) {
    reply_message(res, 501, unsupported_store_message(destination.provider));
    return;
  }
  const std::vector<std::string> secrets = secret_values(options.record, SecretRecord::BackupOptions);
  const MaskedSecrets masked(api.logs, secrets);
  const std::atomic<bool> never_stopped{false};
  std::unique_ptr<RemoteDestination> remote;
  try {
    remote = open_remote_store(destination, api.store.folder(), never_stopped);
  } catch (const RemoteError& e) {
    reply_message(res, 400, e.what());
    return;
  }
  try {
    remote->probe();
  } catch (const RemoteError& e) {
    api.logs.warn("Connect test of " + remote->location() + " failed: " + e.what());
    reply_message(res, 502, e.what());
    return;
  }
  api.logs.info("Connect test of " + remote->location() + " passed");
  reply_message(res, 200, "Connection successful: " + remote->describe() + " can be written");
}

}  // namespace

void add_store_routes(Router& router, const Api& api) {
  router.post("/api/test-cloud-connection", guarded(api.logs, [api](const Request& req, Response& res) {
                const BackupOptions options = read_backup_options(parse_body(req.body), "the request body");
                test_remote_store(api, options, res);
              }));
  for (const char* path : {"/api/auth/url", "/api/auth/status"}) {
    router.get(path, guarded(api.logs, [](const Request& req, Response& res) {
                 const std::string provider = req.get_param_value("provider");
                 if (!signs_in_by_browser(provider)) throw BadRequest(not_a_browser_sign_in("provider"));
                 reply_message(res, 501,
                               "Browser sign-in to " + provider_display_name(provider) +
                                   " is not supported by this build of the backup service");
               }));
  }
}

}  // namespace kestro::service
