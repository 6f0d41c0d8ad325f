// The page protocol: turns a request address into an asset key, asks the provider with the
// fallbacks that end at the main page, and labels the answer.
#include "desk/page_protocol.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace desk {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Valid UTF-8 as it is; each maximal ill-formed subsequence becomes one U+FFFD.
std::string replace_invalid_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF)
      need = 1;
    else if (lead == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if (lead == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF)
      need = 2;
    else if (lead == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (lead == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3)
      need = 3;
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t len = 1;
    bool complete = true;
    for (std::size_t k = 0; k < need; ++k) {
      const std::size_t at = i + 1 + k;
      const unsigned char min = k == 0 ? lo : 0x80;
      const unsigned char max = k == 0 ? hi : 0xBF;
      if (at >= in.size() || byte(at) < min || byte(at) > max) {
        complete = false;
        break;
      }
      ++len;
    }
    if (complete)
      out.append(in.substr(i, len));
    else
      out += kReplacement;
    i += len;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::span<const std::uint8_t> data, std::string_view magic, std::size_t at = 0) {
  if (data.size() < at + magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i)
    if (data[at + i] != static_cast<std::uint8_t>(magic[i])) return false;
  return true;
}

// Formats whose files begin with a fixed signature. Text formats have none worth trusting, so
// HTML, scripts and style sheets go by their name.
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> body) {
  using namespace std::string_view_literals;
  if (starts_with(body, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(body, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with(body, "GIF87a"sv) || starts_with(body, "GIF89a"sv)) return "image/gif";
  if (starts_with(body, "RIFF"sv) && starts_with(body, "WEBP"sv, 8)) return "image/webp";
  if (starts_with(body, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts_with(body, "ftypavif"sv, 4)) return "image/avif";
  if (starts_with(body, "wOF2"sv)) return "font/woff2";
  if (starts_with(body, "wOFF"sv)) return "font/woff";
  if (starts_with(body,
                  "\x00"
                  "asm"sv))
    return "application/wasm";
  if (starts_with(body, "%PDF-"sv)) return "application/pdf";
  return std::nullopt;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view type_of_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string ext;
  for (char c : path.substr(dot + 1))
    ext.push_back(ascii_lower(c));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"txt", "text/plain"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"avif", "image/avif"},       {"ico", "image/x-icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"webmanifest", "application/manifest+json"},
  }};
  for (const auto& [name, type] : kTypes)
    if (ext == name) return type;
  return "text/html";
}

// The type by the requested path, never by the entry that answered: a name that fell back to the
// main page keeps the type its name implies.
std::string content_type(std::string_view requested_path, std::span<const std::uint8_t> body) {
  if (ends_with(requested_path, ".svg")) return "image/svg+xml";
  if (auto sniffed = sniff_content_type(body)) return std::string(*sniffed);
  return std::string(type_of_extension(requested_path));
}

}  // namespace

std::string page_request_key(std::string_view uri, std::string_view page_origin) {
  // 1. Cut at the first "?" or "#", then drop the origin.
  std::string_view path = uri.substr(0, std::min(uri.find_first_of("?#"), uri.size()));
  if (!page_origin.empty() && path.substr(0, page_origin.size()) == page_origin)
    path.remove_prefix(page_origin.size());
  // 2. One trailing "/" goes; then percent-decoding, with ill-formed UTF-8 replaced.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = replace_invalid_utf8(percent_decode(path));
  // 3. The root is the main page.
  std::string_view rest = decoded;
  if (rest.empty())
    rest = "index.html";
  else if (rest.front() == '/')
    rest.remove_prefix(1);
  // 4. "/" + the segments; a backslash separates too, empty and "." segments vanish.
  std::string key = "/";
  key.reserve(rest.size() + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view segment = rest.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      if (key.size() > 1) key.push_back('/');
      key.append(segment);
    }
    start = end + 1;
  }
  return key;
}

PageResponse serve_page_request(const AssetProvider& assets, std::string_view uri,
                                std::string_view page_origin) {
  const std::string key = page_request_key(uri, page_origin);
  // 5. The key, the key as a page, the key as a folder, and last the main page.
  std::optional<std::vector<std::uint8_t>> body = assets.lookup_asset(key);
  if (!body) body = assets.lookup_asset(key + ".html");
  if (!body) body = assets.lookup_asset(key + "/index.html");
  if (!body) body = assets.lookup_asset("/index.html");

  PageResponse response;
  if (body) {
    response.status = 200;
    response.body = std::move(*body);
  } else {
    // Only a provider without a main page gets here; say so rather than send an empty page as found.
    response.status = 404;
  }
  // 6, 7. Two headers and never a content-security policy: the application defines none.
  response.headers = {{"Content-Type", content_type(key, response.body)},
                      {"Access-Control-Allow-Origin", std::string(page_origin)}};
  return response;
}

}  // namespace desk
