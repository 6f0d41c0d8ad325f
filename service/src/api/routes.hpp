// The endpoints of the page's API, on the service's HTTP server.
#pragma once

#include <string>
#include <string_view>

#include "core/logs.hpp"
#include "http/guarded_server.hpp"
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
// request carries no token, every other request the service's.
bool admitted(const std::string& token, std::string_view method, std::string_view credential);
// The body of an answer the server gives by itself (a refused token, a head over its limits).
std::string server_reply_body(int status, const std::string& reason);
// The headers of every answer.
httplib::Headers page_reply_headers();

// The preflight, the token check, the answers to unknown endpoints and to failures, and
// every endpoint.
void add_routes(GuardedServer& server, const Api& api);

// The endpoints of one resource each.
void add_connection_routes(GuardedServer& server, const Api& api);  // test, tables, table data
void add_credential_routes(GuardedServer& server, const Api& api);
void add_schedule_routes(GuardedServer& server, const Api& api);
void add_backup_routes(GuardedServer& server, const Api& api);  // runs, their stream, stop, history
void add_log_routes(GuardedServer& server, const Api& api);
void add_store_routes(GuardedServer& server, const Api& api);  // remote stores' Connect test, sign-in

}  // namespace kestro::service
