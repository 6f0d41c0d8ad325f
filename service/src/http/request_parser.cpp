#include "http/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace kestro::service {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

std::string head_too_long(std::size_t limit) {
  return "The request's headers are longer than " + std::to_string(limit) + " bytes";
}

std::string line_too_long(std::size_t limit) {
  return "The request line is longer than " + std::to_string(limit) + " bytes";
}

}  // namespace

RequestParser::RequestParser(const ParseLimits& limits, std::string_view admission_header)
    : limits_(limits), admission_header_(admission_header) {
  // One byte more than allowed: the parser alone would take a head of exactly its limit when
  // the head comes whole, and refuse it when it comes in pieces. feed() counts the head itself.
  header_limit(static_cast<std::uint32_t>(limits_.head_bytes + 1));
  body_limit(static_cast<std::uint64_t>(limits_.body_bytes));
}

void RequestParser::refuse(int status, std::string reason, error_code& ec) {
  refusal_status_ = status;
  refusal_reason_ = std::move(reason);
  ec = http::error::bad_field;  // any error: it stops the parser; the refusal says why
}

std::size_t RequestParser::feed(std::string_view data) {
  if (state_ == State::Done || state_ == State::Refused) return 0;
  std::size_t taken = 0;
  while (true) {
    error_code ec;
    const bool in_head = !is_header_done();
    const std::size_t n = put(boost::asio::const_buffer(data.data() + taken, data.size() - taken), ec);
    taken += n;
    if (in_head) head_taken_ += n;
    if (!ec && in_head && is_header_done() && head_taken_ > limits_.head_bytes) {
      state_ = State::Refused;
      refusal_status_ = 431;
      refusal_reason_ = head_too_long(limits_.head_bytes);
      return taken;
    }
    if (ec == http::error::need_more) return taken;
    if (ec) {
      state_ = State::Refused;
      if (refusal_status_ != 0) return taken;
      if (ec == http::error::header_limit) {
        // The parser takes the request line as soon as it is whole: one not taken yet is the
        // part that is too long.
        const std::size_t line = data.find('\n', taken);
        const bool long_line = !line_seen_ && (line == std::string_view::npos ? data.size() : line) - taken >
                                                  limits_.request_line_bytes;
        refusal_status_ = long_line ? 414 : 431;
        refusal_reason_ =
            long_line ? line_too_long(limits_.request_line_bytes) : head_too_long(limits_.head_bytes);
      } else if (ec == http::error::body_limit) {
        refusal_status_ = 413;
        refusal_reason_ = "The request body is larger than " + std::to_string(limits_.body_bytes) + " bytes";
      } else if (ec == http::error::bad_content_length) {
        refusal_status_ = 400;
        refusal_reason_ = "The request's Content-Length is malformed";
      } else if (!is_header_done()) {
        refusal_status_ = 400;
        refusal_reason_ = "The request's head is malformed (" + ec.message() + ")";
      } else {
        refusal_status_ = 400;
        refusal_reason_ = "The request's body is malformed (" + ec.message() + ")";
      }
      return taken;
    }
    if (is_done()) {
      state_ = State::Done;
      return taken;
    }
    if (is_header_done() && state_ == State::NeedMore) {
      state_ = State::HeadDone;
      return taken;
    }
    if (taken >= data.size()) return taken;
    if (n == 0) return taken;
  }
}

void RequestParser::end_of_input() {
  if (state_ == State::Done || state_ == State::Refused) return;
  state_ = State::Refused;
  refusal_status_ = 400;
  refusal_reason_ = "The connection was closed before the request was whole";
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version, error_code& ec) {
  // method SP target SP HTTP/x.y
  if (method.size() + target.size() + 10 > limits_.request_line_bytes) {
    refuse(414, line_too_long(limits_.request_line_bytes), ec);
    return;
  }
  if (version != 10 && version != 11) {
    refuse(400, "Only HTTP/1.0 and HTTP/1.1 are served", ec);
    return;
  }
  line_seen_ = true;
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  split_target(request_);
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int, error_code& ec) {
  ec = http::error::bad_method;
}

void RequestParser::on_field_impl(http::field, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code& ec) {
  if (++fields_ > limits_.header_count) {
    refuse(431, "A request may carry at most " + std::to_string(limits_.header_count) + " headers", ec);
    return;
  }
  const std::string_view n(name.data(), name.size());
  if (n.size() == admission_header_.size() &&
      std::equal(n.begin(), n.end(), admission_header_.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      })) {
    // Two credentials are one too many: which one counts would be a guess.
    credential_ = has_credential_ ? std::string("\n") : std::string(value.data(), value.size());
    has_credential_ = true;
  }
  request_.headers.add(std::string(n), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  if (chunked() || request_.headers.has("Transfer-Encoding")) {
    // Bodies of unknown length would be read before their size is known: every client of
    // ours sends Content-Length.
    refuse(411, "A request body needs a Content-Length", ec);
    return;
  }
  const auto length = content_length();
  has_body_ = length && *length > 0;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // Within the body limit: the parser refused a longer announced length already.
  if (length) request_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view data, error_code&) {
  request_.body.append(data.data(), data.size());
  return data.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, error_code&) {
  request_.body.append(data.data(), data.size());
  return data.size();
}

}  // namespace kestro::service
