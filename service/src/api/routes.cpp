#include "api/routes.hpp"

#include "api/reply.hpp"
#include "core/text.hpp"

namespace kestro::service {

bool admitted(const std::string& token, std::string_view method, std::string_view credential) {
  return method == "OPTIONS" || constant_time_equal(credential, token);
}

std::string server_reply_body(int status, const std::string& reason) {
  return message_reply(status == 401 ? kUnauthorized : reason)
      .dump(-1, ' ', false, ojson::error_handler_t::replace);
}

httplib::Headers page_reply_headers() {
  return {{"Access-Control-Allow-Origin", kPageOrigin}, {"Vary", "Origin"}};
}

void add_routes(GuardedServer& server, const Api& api) {
  server.set_default_headers(page_reply_headers());

  server.set_pre_routing_handler([&token = api.token](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "OPTIONS") {
      // The preflight of the page's own streaming request carries no token.
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Kestro-Auth");
      res.set_header("Access-Control-Max-Age", "600");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!constant_time_equal(req.get_header_value("X-Kestro-Auth"), token)) {
      reply_message(res, 401, kUnauthorized);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.body.empty()) {
      reply_message(res, res.status,
                    res.status == 404 ? "No such endpoint: " + req.method + " " + req.path
                                      : "The request failed with status " + std::to_string(res.status));
    }
  });
  server.set_exception_handler(
      [&logs = api.logs](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logs.error("internal error: " + what);
        reply_message(res, 500, "Internal error: " + what);
      });

  add_schedule_routes(server, api);
  add_backup_routes(server, api);
  add_log_routes(server, api);
  add_credential_routes(server, api);
  add_connection_routes(server, api);
  add_store_routes(server, api);
}

}  // namespace kestro::service
