// Placeholder until the command bridge lands: get_api_config only.
#include "bridge.hpp"

namespace kestro {

std::string serialize_api_config(const ApiConfig& config) {
  return "{\"port\":" + std::to_string(config.port) + ",\"token\":\"" + config.token + "\"}";
}

std::string serialize_api_response(const ApiResponse& response) {
  // The body passes through nlohmann::json, so its quotation marks and control characters are
  // escaped; the status goes in as a bare number.
  return "{\"status\":" + std::to_string(response.status) + ",\"body\":" + nlohmann::json(response.body).dump() + "}";
}

bool dispatch_command(desk::Invocation& call) {
  if (call.name == "get_api_config") {
    auto* config = call.app().state().try_get<ApiConfig>();
    // A missing ApiConfig rejects the call; true is still returned because the call has been
    // answered either way.
    if (!config) call.responder->reject_text(desk::missing_state_error("state", "get_api_config"));
    else call.responder->resolve(serialize_api_config(*config));
    return true;
  }
  // Every other name, api_request included, is left unanswered here.
  return false;
}

}  // namespace kestro
