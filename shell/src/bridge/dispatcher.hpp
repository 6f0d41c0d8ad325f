#pragma once
// The page-facing commands of the shell: get_api_config and api_request.
#include <cstdint>
#include <string>

#include "desk/command.hpp"

namespace kestro {

// Where the backup service listens and the token it expects.
struct ApiConfig {
  std::uint16_t port = 0;
  std::string token;
};

// The shell's one command handler: true for "get_api_config" and "api_request", false for
// every other name. "get_api_config" is answered before it returns; "api_request" is answered
// later, when the service's reply has been read (the UI thread never waits for it).
bool dispatch_command(desk::Invocation& call);

// {"port":N,"token":"..."} with nothing between the pieces.
std::string serialize_api_config(const ApiConfig& config);

}  // namespace kestro
