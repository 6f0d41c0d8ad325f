/*
 * Routes the page's commands by name. dispatch_command hands api_request to start_api_request,
 * which answers later, and answers get_api_config at once from the ApiConfig in the application's
 * state, rejecting the call when none is stored.
 */
#include "bridge/dispatcher.hpp"

#include <nlohmann/json.hpp>

#include "bridge/api_request.hpp"
#include "desk/app.hpp"
#include "desk/args.hpp"

namespace kestro {
namespace {

constexpr std::string_view kApiRequest = "api_request";
constexpr std::string_view kGetApiConfig = "get_api_config";

void answer_get_api_config(desk::Invocation& call) {
  const ApiConfig* config = call.app().state().try_get<ApiConfig>();
  if (!config) {
    call.responder->reject_text(desk::missing_state_error("state", kGetApiConfig));
    return;
  }
  ApiConfig copy = *config;
  call.responder->resolve(serialize_api_config(copy));
}

}  // namespace

bool dispatch_command(desk::Invocation& call) {
  const std::string& name = call.name;
  // The two names differ in length (11 and 14), so each case needs one full comparison;
  // "api_requesx" reaches the 11 case, fails the comparison and returns false.
  switch (name.size()) {
    case kApiRequest.size():
      if (name != kApiRequest) return false;
      start_api_request(call);
      return true;
    case kGetApiConfig.size():
      if (name != kGetApiConfig) return false;
      answer_get_api_config(call);
      return true;
    default:
      return false;
  }
}

std::string serialize_api_config(const ApiConfig& config) {
  // ordered_json keeps insertion order, so port comes before token, and dump() without an indent
  // puts nothing between the pieces.
  nlohmann::ordered_json reply;
  reply["port"] = config.port;
  reply["token"] = config.token;
  return reply.dump();
}

}  // namespace kestro
