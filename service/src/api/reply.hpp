// The replies of the endpoints, and the wrapper every handler runs in.
#pragma once

#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/logs.hpp"
#include "engines/source.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "records/records.hpp"

namespace kestro::service {

// The origin of the shell's page protocol; only it may read the answers in a browser.
inline constexpr const char* kPageOrigin = "app://localhost";
inline constexpr const char* kUnauthorized = "Unauthorized: the X-Kestro-Auth header is missing or wrong";

// An error names no absolute path inside the service's data folder: a file there is named by
// its name alone, the folder itself as "the service's data folder".
std::string without_data_folder(std::string text);

// {"message": message}, the body of every reply that only says something.
ojson message_reply(const std::string& message);

// A JSON reply; the message of an error reply passes through without_data_folder().
void reply(Response& res, int status, ojson body);
// A message_reply().
void reply_message(Response& res, int status, const std::string& message);

// Runs the handler; a BadRequest or a SourceError becomes a 400 with its text, anything else
// a 500 that is logged.
template <typename F>
Router::Handler guarded(Logs& logs, F handler) {
  return [&logs, handler](Request& req, Response& res) {
    try {
      handler(static_cast<const Request&>(req), res);
    } catch (const BadRequest& e) {
      reply_message(res, 400, e.what());
    } catch (const SourceError& e) {
      reply_message(res, 400, e.what());
    } catch (const std::exception& e) {
      logs.error(std::string("request ") + req.method + " " + req.path + " failed: " + e.what());
      reply_message(res, 500, std::string("Internal error: ") + e.what());
    }
  };
}

}  // namespace kestro::service
