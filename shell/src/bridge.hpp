#pragma once
// The page-facing commands of the shell: get_api_config and api_request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desk/command.hpp"
#include "shell.hpp"

namespace kestro {

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;
};

// The shell's one command handler: true for "get_api_config" and "api_request", false for
// every other name. "get_api_config" is answered before it returns; "api_request" is answered
// later, when the service's reply has been read (the UI thread never waits for it).
bool dispatch_command(desk::Invocation& call);

// {"port":N,"token":"..."} with nothing between the pieces.
std::string serialize_api_config(const ApiConfig& config);
// {"status":N,"body":"..."} with nothing between the pieces.
std::string serialize_api_response(const ApiResponse& response);

// A JSON string for the page: only the quotation mark, the backslash and the characters below
// U+0020 are escaped (\b \t \n \f \r, else \u00xx in lower case); the rest, the slash, U+007F
// and all non-ASCII characters included, is copied as UTF-8.
std::string json_string(std::string_view text);

// The method upper-cased as Unicode does it for every character whose upper case is ASCII
// ("poſt" is "POST"); other non-ASCII characters are kept as they are, since none of them can
// be part of a method name.
std::string upper_case_method(std::string_view method);

// "GET", "POST", "PUT" or "DELETE" for a method that upper-cases to one of them; else nothing.
std::optional<std::string> supported_method(std::string_view method);

}  // namespace kestro
