#include "bridge/api_request.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <utility>

#include "bridge/dispatcher.hpp"
#include "bridge/http_client.hpp"
#include "desk/app.hpp"
#include "desk/args.hpp"
#include "webtext/encoding.hpp"
#include "webtext/url.hpp"

namespace kestro {
namespace {

constexpr std::string_view kApiRequest = "api_request";
constexpr const char* kServiceHost = "127.0.0.1";
constexpr int kMaxRedirects = 10;

std::string sending_error(const url::Url& address) {
  return "error sending request for url (" + address.href() + ")";
}
std::string redirect_error(const url::Url& address) {
  return "error following redirect for url (" + address.href() + ")";
}

const std::string* find_header(const http::ExchangeResult& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &value;
  }
  return nullptr;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One api_request call from the moment its request is ready: the request, the redirects it
// follows, and the answer to the page.
class ApiCall : public std::enable_shared_from_this<ApiCall> {
 public:
  ApiCall(std::shared_ptr<desk::Responder> responder, std::uint16_t service_port, std::string token,
          std::string method, std::optional<std::string> body, url::Url address)
      : responder_(std::move(responder)),
        service_port_(service_port),
        token_(std::move(token)),
        method_(std::move(method)),
        body_(std::move(body)),
        address_(std::move(address)) {}

  void send(std::unique_ptr<http::Client> client) {
    http::Exchange exchange;
    exchange.method = method_;
    exchange.url = address_.href_without_fragment();
    // The token is the service's alone: a redirect elsewhere is followed without it.
    if (address_.host == kServiceHost && address_.effective_port() == service_port_)
      exchange.headers.push_back("X-Kestro-Auth: " + token_);
    if (body_) {
      exchange.headers.emplace_back("Content-Type: application/json");
      exchange.body = body_;
    }
    auto self = shared_from_this();
    http::send(std::move(client), std::move(exchange),
               [self](http::ExchangeResult reply) { self->on_reply(std::move(reply)); });
  }

 private:
  void on_reply(http::ExchangeResult reply) {
    if (!reply.head_received) {
      responder_->reject_text(sending_error(address_));
      return;
    }
    const std::string* location = find_header(reply, "Location");
    if (is_redirect(reply.status) && location) {
      follow(reply.status, *location);
      return;
    }
    std::string_view text;
    std::string decoded;
    if (reply.body_complete) {
      const std::string* found = find_header(reply, "Content-Type");
      const auto content_type = found ? std::optional<std::string_view>(*found) : std::nullopt;
      // A UTF-8 reply, nearly every one, is its own text: it goes into the answer as it came,
      // escaped on the way, without a decoded copy.
      if (auto as_is = text::body_as_is(reply.body, content_type)) {
        text = *as_is;
      } else {
        decoded = text::decode_body(reply.body, content_type);
        text = decoded;
      }
    }
    responder_->resolve(serialize_api_response(reply.status, text));
  }

  void follow(std::uint16_t status, const std::string& location) {
    if (redirects_ == kMaxRedirects) {
      responder_->reject_text(redirect_error(address_));
      return;
    }
    auto next = url::parse(location, &address_);
    // Plain http only: the client speaks no TLS, and other schemes are not HTTP at all.
    if (!next || !next->parsed || next->scheme != "http") {
      responder_->reject_text(redirect_error(address_));
      return;
    }
    if (!next->fragment && address_.fragment) next->fragment = address_.fragment;
    // As browsers do: 303 turns into GET, and so does a POST answered with 301 or 302; the
    // body goes with the method. 307 and 308 keep both.
    if ((status == 303 && method_ != "GET") || ((status == 301 || status == 302) && method_ == "POST")) {
      method_ = "GET";
      body_.reset();
    }
    ++redirects_;
    address_ = std::move(*next);
    send(http::Client::make());
  }

  std::shared_ptr<desk::Responder> responder_;
  std::uint16_t service_port_;
  std::string token_;
  std::string method_;
  std::optional<std::string> body_;
  url::Url address_;
  int redirects_ = 0;
};

// Reads the call, prepares the request and hands it to the HTTP client's I/O thread. It never
// waits for the service.
void run_api_request(desk::Invocation& call) {
  auto& responder = *call.responder;
  auto endpoint = desk::arg_string(call, "endpoint");
  if (!endpoint) return responder.reject_text(endpoint.error().message);
  auto method = desk::arg_string(call, "method");
  if (!method) return responder.reject_text(method.error().message);
  auto body = desk::arg_optional_string(call, "body");
  if (!body) return responder.reject_text(body.error().message);
  const ApiConfig* config = call.app().state().try_get<ApiConfig>();
  if (!config) return responder.reject_text(desk::missing_state_error("state", kApiRequest));

  std::string_view path = *endpoint;
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  std::string text =
      "http://" + std::string(kServiceHost) + ":" + std::to_string(config->port) + "/" + std::string(path);
  auto address = url::parse(text);
  // The authority is fixed and ends with "/", so the rest can only be path, query and fragment;
  // those always parse.
  if (!address) return responder.reject_text("error sending request for url (" + text + ")");

  auto verb = supported_method(*method);
  if (!verb) return responder.reject_text("Unsupported method");

  auto api_call = std::make_shared<ApiCall>(call.responder, config->port, config->token, std::move(*verb),
                                            std::move(body.value()), std::move(*address));
  api_call->send(http::Client::make());
}

}  // namespace

void start_api_request(desk::Invocation& call) {
  // Reading the call and preparing the request take microseconds, so they happen here, and the
  // request goes straight to the HTTP client's I/O thread, which answers the page when the service
  // has answered: the call itself is under way detached from its caller without passing through
  // a runtime worker first (each hand-off between threads costs a wake-up).
  auto responder = call.responder;
  try {
    run_api_request(call);
  } catch (const std::exception& e) {
    responder->reject_text(e.what());
  } catch (...) {
    responder->reject_text("api_request failed");
  }
}

namespace {

// How many bytes each byte of a text adds when written inside a JSON string: one for the
// quotation mark, the backslash and the five control characters with a short escape, five for
// the other characters below U+0020 (\u00xx), none for the rest.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (int c = 0; c < 0x20; ++c)
    extra[c] = 5;
  for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'})
    extra[c] = 1;
  return extra;
}();

}  // namespace

std::string serialize_api_response(std::uint16_t status, std::string_view body) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string head = "{\"status\":" + std::to_string(status) + ",\"body\":\"";
  // The exact length first, so the text is written once into a buffer of its final size.
  std::size_t length = head.size() + body.size() + 2;
  for (char c : body)
    length += kEscapeExtra[static_cast<unsigned char>(c)];
  std::string out(length, '\0');
  char* w = out.data();
  w = std::copy(head.begin(), head.end(), w);
  for (char ch : body) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (kEscapeExtra[c] == 0) {
      *w++ = ch;
      continue;
    }
    *w++ = '\\';
    switch (c) {
      case '\b':
        *w++ = 'b';
        break;
      case '\t':
        *w++ = 't';
        break;
      case '\n':
        *w++ = 'n';
        break;
      case '\f':
        *w++ = 'f';
        break;
      case '\r':
        *w++ = 'r';
        break;
      case '"':
      case '\\':
        *w++ = ch;
        break;
      default:
        *w++ = 'u';
        *w++ = '0';
        *w++ = '0';
        *w++ = kHex[c >> 4];
        *w++ = kHex[c & 0xF];
    }
  }
  *w++ = '"';
  *w++ = '}';
  return out;
}

std::string serialize_api_response(const ApiResponse& response) {
  return serialize_api_response(response.status, response.body);
}

std::string upper_case_method(std::string_view method) {
  std::string out;
  out.reserve(method.size());
  for (std::size_t i = 0; i < method.size();) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > method.size()) len = method.size() - i;
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : len == 4 ? (c & 0x07) : c;
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(method[i + k]) & 0x3F);
    // The only characters beyond ASCII whose upper case is made of ASCII letters alone.
    switch (cp) {
      case 0x00DF:
        out += "SS";
        break;  // sharp s
      case 0x0131:
        out += "I";
        break;  // dotless i
      case 0x017F:
        out += "S";
        break;  // long s
      case 0xFB00:
        out += "FF";
        break;  // the Latin ligatures
      case 0xFB01:
        out += "FI";
        break;
      case 0xFB02:
        out += "FL";
        break;
      case 0xFB03:
        out += "FFI";
        break;
      case 0xFB04:
        out += "FFL";
        break;
      case 0xFB05:
        out += "ST";
        break;
      case 0xFB06:
        out += "ST";
        break;
      default:
        out.append(method.substr(i, len));
        break;
    }
    i += len;
  }
  return out;
}

std::optional<std::string> supported_method(std::string_view method) {
  std::string upper = upper_case_method(method);
  if (upper == "GET" || upper == "POST" || upper == "PUT" || upper == "DELETE") return upper;
  return std::nullopt;
}

}  // namespace kestro
