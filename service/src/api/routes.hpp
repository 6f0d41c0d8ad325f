// The endpoints of the page's API, on the service's HTTP server.
#pragma once

#include <string>
#include <string_view>

#include "core/logs.hpp"
#include "http/guarded_server.hpp"
#include "http/router.hpp"
#include "runs/run_manager.hpp"
#include "state/data_folder.hpp"

namespace kestro::service {

// What the endpoints work with; every part outlives the server.
struct Api {
  const std::string& token;
  Logs& logs;
  DataFolder& store;
  RunManager& runs;
};

// Whether the server may hand a request on at all: the preflight of the page's own streaming
// request carries no token and is answered at once, every other request carries the service's.
GuardedServer::Entry admitted(const std::string& token, std::string_view method, std::string_view credential);
// The body of an answer the server gives by itself (a refused token, a head over its limits).
std::string server_reply_body(int status, const std::string& reason);
// The headers of every answer.
Headers page_reply_headers();

// The preflight, the token check and every endpoint.
void add_routes(Router& router, const Api& api);
// Answers a request by the routes; unknown endpoints and failures get a message of their own.
void answer(const Router& router, Logs& logs, Request& req, Response& res);

// The endpoints of one resource each.
void add_connection_routes(Router& router, const Api& api);  // test, tables, table data
void add_credential_routes(Router& router, const Api& api);
void add_schedule_routes(Router& router, const Api& api);
void add_backup_routes(Router& router, const Api& api);  // runs, their stream, stop, history
void add_log_routes(Router& router, const Api& api);
void add_store_routes(Router& router, const Api& api);  // remote stores' Connect test, sign-in

}  // namespace kestro::service
