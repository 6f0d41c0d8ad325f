/*
 * Wires the page's API onto the router: admitted() and server_reply_body() serve the server's own
 * admission step, add_routes() installs a before-hook that answers preflights and refuses a wrong
 * X-Kestro-Auth token ahead of every endpoint, and answer() runs the router and makes sure a
 * failure leaves a JSON message behind.
 */
#include "api/routes.hpp"

#include "api/reply.hpp"
#include "core/text.hpp"

namespace kestro::service {

GuardedServer::Entry admitted(const std::string& token, std::string_view method,
                              std::string_view credential) {
  if (method == "OPTIONS") return GuardedServer::Entry::AtOnce;
  return constant_time_equal(credential, token) ? GuardedServer::Entry::Worker
                                                : GuardedServer::Entry::Refused;
}

std::string server_reply_body(int status, const std::string& reason) {
  return message_reply(status == 401 ? kUnauthorized : reason)
      .dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Headers page_reply_headers() { return {{"Access-Control-Allow-Origin", kPageOrigin}, {"Vary", "Origin"}}; }

void add_routes(Router& router, const Api& api) {
  // A true return means the hook answered the request itself and no route runs; false lets routing
  // go on.
  router.before([&token = api.token](Request& req, Response& res) {
    if (req.method == "OPTIONS") {
      // The preflight of the page's own streaming request carries no token.
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Kestro-Auth");
      res.set_header("Access-Control-Max-Age", "600");
      return true;
    }
    if (!constant_time_equal(req.get_header_value("X-Kestro-Auth"), token)) {
      reply_message(res, 401, kUnauthorized);
      return true;
    }
    return false;
  });

  add_schedule_routes(router, api);
  add_backup_routes(router, api);
  add_log_routes(router, api);
  add_credential_routes(router, api);
  add_connection_routes(router, api);
  add_store_routes(router, api);
}

void answer(const Router& router, Logs& logs, Request& req, Response& res) {
  try {
    router.handle(req, res);
  } catch (const std::exception& e) {
    logs.error(std::string("internal error: ") + e.what());
    // The response is reset so nothing a handler half-wrote before throwing leaks into the 500.
    res = Response{};
    reply_message(res, 500, std::string("Internal error: ") + e.what());
  }
  // A streamed response or one that already has a body is kept; e.g. an unmatched GET /api/x left
  // at 404 with no body gets "No such endpoint: GET /api/x".
  if (res.status >= 400 && res.body.empty() && !res.stream) {
    reply_message(res, res.status,
                  res.status == 404 ? "No such endpoint: " + req.method + " " + req.path
                                    : "The request failed with status " + std::to_string(res.status));
  }
}

}  // namespace kestro::service
