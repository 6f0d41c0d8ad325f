// Placeholder until the page protocol lands: answers every request with the main page.
#include "desk/page_protocol.hpp"

namespace desk {

std::string page_request_key(std::string_view, std::string_view) { return "/index.html"; }

PageResponse serve_page_request(const AssetProvider& assets, std::string_view uri, std::string_view origin) {
  PageResponse r;
  auto body = assets.lookup_asset(page_request_key(uri, origin));
  if (body) r.body = std::move(*body);
  r.headers = {{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", std::string(origin)}};
  return r;
}

}  // namespace desk
