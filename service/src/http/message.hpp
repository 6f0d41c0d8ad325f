// A request as the service's parser read it, and the reply a handler gives.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::service {

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name.
  void set(const std::string& name, std::string value);
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The first field of that name; empty when there is none.
  std::string get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  const std::string* find(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;                              // as sent: path and query
  std::string path;                                // percent-decoded
  std::multimap<std::string, std::string> params;  // the decoded query
  Headers headers;
  std::string body;
  std::vector<std::string> matches;  // the route pattern's groups, [0] the whole path

  bool has_header(std::string_view name) const { return headers.has(name); }
  std::string get_header_value(std::string_view name) const { return headers.get(name); }
  bool has_param(const std::string& name) const { return params.count(name) != 0; }
  std::string get_param_value(const std::string& name) const;
};

// Where a streamed reply writes its parts; false once the client is gone.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(const char* data, std::size_t size) = 0;
  // The reply is whole; the provider is not called again.
  virtual void done() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type;
  // A streamed reply (sent chunked): called again and again until it calls done() or returns
  // false; each call may wait a little for something to send.
  std::function<bool(StreamSink&)> stream;
  // Called once the stream has ended, whether done or cut off.
  std::function<void()> stream_ended;

  void set_header(const std::string& name, std::string value) { headers.set(name, std::move(value)); }
  void set_content(std::string text, std::string type) {
    body = std::move(text);
    content_type = std::move(type);
  }
  void set_stream(std::string type, std::function<bool(StreamSink&)> provider, std::function<void()> ended) {
    content_type = std::move(type);
    stream = std::move(provider);
    stream_ended = std::move(ended);
  }
};

// Text of the target's path and query, %XX decoded; in a query '+' is a space too.
std::string percent_decode(std::string_view text, bool plus_is_space);
// Splits the target into the decoded path and query parameters.
void split_target(Request& req);

// The status line's reason phrase.
const char* status_text(int status);

}  // namespace kestro::service
