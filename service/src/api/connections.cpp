// POST /api/test-connection, /api/tables and /api/table-data: a database reached with the
// page's connection settings.
#include "api/reply.hpp"
#include "api/routes.hpp"
#include "core/errors.hpp"
#include "core/secret_fields.hpp"
#include "engines/registry.hpp"
#include "records/table_data_request.hpp"

namespace kestro::service {
namespace {

// The request's connection settings; `ok` false, and the 501 given, for a kind this build
// does not serve.
ConnectionConfig connection_or_501(const Request& req, Response& res, bool& ok) {
  ConnectionConfig config = ConnectionConfig::from_json(parse_body(req.body), "the request body");
  ok = kind_of(config).served();
  if (!ok) reply_message(res, 501, not_supported_kind(config.database_type));
  return config;
}

// Runs `fn` with the secrets of the connection settings hidden in every log line, and in the text
// of any failure it raises, which the reply to the page then quotes (a client library's message
// may quote a piece of a malformed connection string).
template <class F>
void with_secrets_hidden(const Api& api, const ojson& body, F fn) {
  std::vector<std::string> secrets;
  if (body.is_object()) {
    secrets = secret_values(body, SecretRecord::Connection);
    if (body.contains("config")) {
      for (auto& s : secret_values(body["config"], SecretRecord::Connection))
        secrets.push_back(std::move(s));
    }
  }
  const MaskedSecrets masked(api.logs, secrets);
  try {
    fn();
  } catch (const BadRequest& e) {
    throw BadRequest(api.logs.redact(e.what()));
  } catch (const SourceError& e) {
    throw SourceError(api.logs.redact(e.what()));
  } catch (const std::exception& e) {
    throw ServiceError(api.logs.redact(e.what()));
  }
}

// The request's body as JSON, or null when it is none (its reader then says why).
ojson body_of(const Request& req) {
  try {
    return parse_body(req.body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

void add_connection_routes(Router& router, const Api& api) {
  router.post("/api/test-connection", guarded(api.logs, [api](const Request& req, Response& res) {
                with_secrets_hidden(api, body_of(req), [&] {
                  bool ok = false;
                  const ConnectionConfig config = connection_or_501(req, res, ok);
                  if (!ok) return;
                  auto source = open_source(config);
                  const auto tables = source->tables_and_views();
                  ojson r = ojson::object();
                  r["message"] = "Connection successful: " + database_display_name(config) + " holds " +
                                 std::to_string(tables.size()) + " tables and views";
                  r["databases"] = ojson::array();
                  for (const auto& name : source->databases())
                    r["databases"].push_back(name);
                  reply(res, 200, r);
                });
              }));
  router.post("/api/tables", guarded(api.logs, [api](const Request& req, Response& res) {
                with_secrets_hidden(api, body_of(req), [&] {
                  bool ok = false;
                  const ConnectionConfig config = connection_or_501(req, res, ok);
                  if (!ok) return;
                  auto source = open_source(config);
                  ojson names = ojson::array();
                  for (const auto& t : source->tables_and_views())
                    names.push_back(t.name);
                  reply(res, 200, names);
                });
              }));
  router.post("/api/table-data", guarded(api.logs, [api](const Request& req, Response& res) {
                with_secrets_hidden(api, body_of(req), [&] {
                  const TableDataRequest r = read_table_data_request(parse_body(req.body));
                  if (!kind_of(r.config).served()) {
                    reply_message(res, 501, not_supported_kind(r.config.database_type));
                    return;
                  }
                  auto source = open_source(r.config);
                  const auto table = source->find(r.table);
                  if (!table) {
                    reply_message(
                        res, 404,
                        "The table \"" + r.table + "\" does not exist in " + database_display_name(r.config));
                    return;
                  }
                  ojson page = ojson::object();
                  page["data"] = source->page(*table, r.page, r.page_size);
                  page["totalRows"] = source->total_rows(*table);
                  reply(res, 200, page);
                });
              }));
}

}  // namespace kestro::service
