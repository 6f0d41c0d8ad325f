// GET and POST /api/credentials: the connection profile kept for each database kind.
#include "api/reply.hpp"
#include "api/routes.hpp"

namespace kestro::service {

void add_credential_routes(Router& router, const Api& api) {
  router.get("/api/credentials", guarded(api.logs, [api](const Request&, Response& res) {
               reply(res, 200, api.store.credentials());
             }));
  router.post("/api/credentials", guarded(api.logs, [api](const Request& req, Response& res) {
                // A body that from_json cannot read throws here, before save_credential runs, so
                // nothing is stored and guarded writes the reply.
                const ConnectionConfig config =
                    ConnectionConfig::from_json(parse_body(req.body), "the request body");
                api.store.save_credential(config);
                // Only the database type reaches the log, none of the profile's other fields.
                api.logs.info("Connection profile saved for " + config.database_type);
                reply_message(res, 200, "Credentials saved");
              }));
}

}  // namespace kestro::service
