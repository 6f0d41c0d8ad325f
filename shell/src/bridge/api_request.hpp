#pragma once
// api_request: one request of the page to the backup service, its redirects followed, and the
// reply's body decoded to text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desk/command.hpp"

namespace kestro {

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;
};

// Takes the call over and answers it from the HTTP client's I/O thread once the service has
// replied; the caller's thread never waits for the service.
void start_api_request(desk::Invocation& call);

// {"status":N,"body":"..."} with nothing between the pieces: only the quotation mark, the
// backslash and the characters below U+0020 are escaped (\b \t \n \f \r, else \u00xx in lower
// case); the rest, the slash, U+007F and all non-ASCII characters included, is copied as UTF-8.
// The body is text, well-formed UTF-8, and is written in one pass.
std::string serialize_api_response(const ApiResponse& response);
std::string serialize_api_response(std::uint16_t status, std::string_view body);

// The method upper-cased as Unicode does it for every character whose upper case is ASCII
// ("poſt" is "POST"); other non-ASCII characters are kept as they are, since none of them can
// be part of a method name.
std::string upper_case_method(std::string_view method);

// "GET", "POST", "PUT" or "DELETE" for a method that upper-cases to one of them; else nothing.
std::optional<std::string> supported_method(std::string_view method);

}  // namespace kestro
