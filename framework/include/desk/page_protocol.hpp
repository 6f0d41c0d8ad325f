#pragma once
// The page protocol: how a request of one of our pages is answered from the asset provider.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desk/assets.hpp"

namespace desk {

// The origin of the program's own pages.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://localhost";

struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::vector<std::uint8_t> body;
};

// Answers a request for `uri` (an address of the page origin, or a bare path).
PageResponse serve_page_request(const AssetProvider& assets, std::string_view uri,
                                std::string_view page_origin = kPageOrigin);

// The asset key a request path resolves to before fallbacks ("/index.html" for the root).
std::string page_request_key(std::string_view uri, std::string_view page_origin = kPageOrigin);

}  // namespace desk
