// Any request address, however malformed, gets an answer from the page protocol: status 200, a
// body (at worst the main page), the two headers and no content-security policy.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assets.hpp"
#include "desk/page_protocol.hpp"

namespace {

const kestro::EmbeddedAssets& store() {
  static const kestro::EmbeddedAssets s = kestro::assemble_embedded_assets();
  return s;
}

void require(bool condition) {
  if (!condition) std::abort();
}

void check(std::string_view uri) {
  const desk::PageResponse r = desk::serve_page_request(store(), uri);
  require(r.status == 200);
  require(!r.body.empty());
  require(r.headers.size() == 2);
  require(r.headers[0].first == "Content-Type" && !r.headers[0].second.empty());
  require(r.headers[1].first == "Access-Control-Allow-Origin" && r.headers[1].second == desk::kPageOrigin);

  const std::string key = desk::page_request_key(uri);
  require(!key.empty() && key.front() == '/');
  require(key.find("//") == std::string::npos);
  require(key == "/" || key.back() != '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  check(path);
  check(std::string(desk::kPageOrigin) + "/" + std::string(path));
  return 0;
}
