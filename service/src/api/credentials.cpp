// GET and POST /api/credentials: the connection profile kept for each database kind.
#include "api/reply.hpp"
#include "api/routes.hpp"

namespace kestro::service {

void add_credential_routes(GuardedServer& server, const Api& api) {
  server.Get("/api/credentials", guarded(api.logs, [api](const httplib::Request&, httplib::Response& res) {
               reply(res, 200, api.store.credentials());
             }));
  server.Post("/api/credentials",
              reading(api.logs, [api](const httplib::Request& req, httplib::Response& res) {
                ojson config = read_connection_config(parse_body(req.body), "the request body");
                api.store.save_credential(config);
                api.logs.info("Connection profile saved for " + config["databaseType"].get<std::string>());
                reply_message(res, 200, "Credentials saved");
              }));
}

}  // namespace kestro::service
