// libFuzzer target over the service's request parser: bytes as a client would send them on one
// connection, fed whole and fed in pieces. Whatever comes, the limits hold, and the pieces give
// exactly the whole requests the whole gives: what the handlers see does not depend on how the
// bytes arrived. (A malformed head may be refused sooner when more of it is in at once.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.hpp"

namespace {

using kestro::service::ParseLimits;
using kestro::service::RequestParser;

// Small limits, so that the inputs reach them.
const ParseLimits kLimits{64, 256, 8, 1024};

struct Outcome {
  std::string method, target, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string credential;
  int refused = 0;  // the status of a refusal; 0 for a whole request
  bool operator==(const Outcome& o) const {
    return method == o.method && target == o.target && path == o.path && body == o.body &&
           headers == o.headers && credential == o.credential && refused == o.refused;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

// The requests of the connection, in order, with the bytes arriving `piece` at a time; stops at
// the first refusal, as the server closes the connection there.
std::vector<Outcome> parse(std::string_view input, std::size_t piece) {
  std::vector<Outcome> out;
  std::string buffer;
  std::size_t at = 0;
  std::unique_ptr<RequestParser> parser;
  while (true) {
    if (!parser) {
      // Blank lines between requests are skipped, as the server does.
      std::size_t skip = 0;
      while (skip < buffer.size() && (buffer[skip] == '\r' || buffer[skip] == '\n'))
        ++skip;
      buffer.erase(0, skip);
      if (!buffer.empty()) parser = std::make_unique<RequestParser>(kLimits, "X-Kestro-Auth");
    }
    if (!parser) {
      if (at >= input.size()) return out;
      const std::size_t n = std::min(piece, input.size() - at);
      buffer.append(input.substr(at, n));
      at += n;
      continue;
    }
    const std::size_t before = buffer.size();
    const std::size_t taken = parser->feed(buffer);
    check(taken <= before);
    buffer.erase(0, taken);
    const auto state = parser->state();
    if (state == RequestParser::State::Refused) {
      const int s = parser->refusal_status();
      check(s == 400 || s == 411 || s == 413 || s == 414 || s == 431);
      check(!parser->refusal_reason().empty());
      Outcome o;
      o.refused = s;
      out.push_back(o);
      return out;
    }
    if (state == RequestParser::State::HeadDone || state == RequestParser::State::Done) {
      auto& req = parser->request();
      check(!req.method.empty());
      check(req.headers.fields().size() <= kLimits.header_count);
      check(req.target.size() + req.method.size() <= kLimits.request_line_bytes);
    }
    if (state == RequestParser::State::Done) {
      auto& req = parser->request();
      check(req.body.size() <= kLimits.body_bytes);
      out.push_back(
          {req.method, req.target, req.path, req.body, req.headers.fields(), parser->credential(), 0});
      if (!parser->keep_alive()) return out;
      parser.reset();
      continue;
    } else if (state == RequestParser::State::HeadDone && taken > 0) {
      continue;  // the body may already be in
    }
    if (at >= input.size()) return out;
    const std::size_t n = std::min(piece, input.size() - at);
    buffer.append(input.substr(at, n));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = parse(input, kLimits.head_bytes + 1);
  auto pieces = parse(input, piece);
  for (auto* list : {&whole, &pieces}) {
    if (!list->empty() && list->back().refused != 0) list->pop_back();
  }
  check(whole == pieces);
  return 0;
}
