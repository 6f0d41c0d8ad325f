// The service's one reading of a request: its head and body parsed once, every limit held
// while parsing, into the Request the handlers see.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace kestro::service {

struct ParseLimits {
  std::size_t request_line_bytes = 8192;
  std::size_t head_bytes = 16384;  // request line and headers together
  std::size_t header_count = 100;
  std::size_t body_bytes = 8u << 20;
};

class RequestParser : private boost::beast::http::basic_parser<true> {
 public:
  enum class State { NeedMore, HeadDone, Done, Refused };

  // `admission_header`: the header that carries the credential.
  RequestParser(const ParseLimits& limits, std::string_view admission_header);

  // Parses from the start of `data`, which begins where the previous call stopped; returns the
  // bytes taken, which the caller drops. Stops once after the head (HeadDone) so that the
  // request can be judged before a byte of its body is read, then goes on to Done.
  std::size_t feed(std::string_view data);
  // The client closed its side before the request was whole.
  void end_of_input();

  State state() const { return state_; }
  // For Refused: the status and short reason to answer with.
  int refusal_status() const { return refusal_status_; }
  const std::string& refusal_reason() const { return refusal_reason_; }

  // Valid from HeadDone on; the body only once Done.
  Request& request() { return request_; }
  // The admission header's value; "\n" when the request carried it twice.
  const std::string& credential() const { return credential_; }
  // Whether a body follows the head (Content-Length above 0).
  bool has_body() const { return has_body_; }
  // Whether the connection may carry another request after this one.
  bool keep_alive() const { return basic_parser::keep_alive(); }

 private:
  void refuse(int status, std::string reason, boost::beast::error_code& ec);

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  const ParseLimits limits_;
  const std::string admission_header_;
  State state_ = State::NeedMore;
  int refusal_status_ = 0;
  std::string refusal_reason_;
  Request request_;
  std::string credential_;
  bool has_credential_ = false;
  bool has_body_ = false;
  bool line_seen_ = false;
  std::size_t fields_ = 0;
  std::size_t head_taken_ = 0;
};

}  // namespace kestro::service
