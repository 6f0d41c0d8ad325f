#pragma once
// The page-facing commands of the shell: get_api_config and api_request.
#include <cstdint>
#include <string>

#include "desk/command.hpp"
#include "shell.hpp"

namespace kestro {

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;
};

// The shell's one command handler: true for "get_api_config" and "api_request", false for
// every other name.
bool dispatch_command(desk::Invocation& call);

std::string serialize_api_config(const ApiConfig& config);
std::string serialize_api_response(const ApiResponse& response);

}  // namespace kestro
