/*
 * Builds the JSON bodies the endpoints answer with: reply() sets status and body and, for an error
 * status, first passes the message through without_data_folder(), while reply_message() wraps a
 * plain text in message_reply().
 */
#include "api/reply.hpp"

#include "core/files.hpp"

namespace kestro::service {

std::string without_data_folder(std::string text) {
  std::string folder;
  try {
    folder = data_folder().string();
  } catch (const std::exception&) {
    return text;
  }
  // The folder with its slash is replaced first, so a path inside it keeps only its relative part:
  // with folder /d, "/d/logs/app.log" becomes "logs/app.log", and only a bare "/d" left over
  // becomes the phrase.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{folder + "/", ""},
                                 std::pair<std::string, std::string>{folder, "the service's data folder"}}) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

ojson message_reply(const std::string& message) {
  ojson r = ojson::object();
  r["message"] = message;
  return r;
}

void reply(Response& res, int status, ojson body) {
  if (status >= 400 && body.is_object() && body.contains("message") && body["message"].is_string()) {
    body["message"] = without_data_folder(body["message"].get<std::string>());
  }
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, ojson::error_handler_t::replace), "application/json");
}

void reply_message(Response& res, int status, const std::string& message) {
  reply(res, status, message_reply(message));
}

}  // namespace kestro::service
