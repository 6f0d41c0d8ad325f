#pragma once
// Reading an address the way web content reads it (the WHATWG URL rules), for the http family
// of schemes: tab and newline removed, dot segments resolved, the path and the query
// percent-encoded, hosts read as IPv4, IPv6 or a lower-cased name. Used for the service's
// address and for the Location of a redirect, resolved against the address that answered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  bool parsed = true;  // false: a scheme outside the http family, read no further
  std::string username;
  std::string password;
  std::string host;                   // serialised: a name, dotted IPv4, or "[...]" IPv6
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The whole address as the standard serialises it.
  std::string href() const;
  // The same without the fragment: what is sent.
  std::string href_without_fragment() const;
  // "/" + the path segments, then "?" + the query when there is one.
  std::string path_and_query() const;
  // The port, or the scheme's default port.
  std::uint16_t effective_port() const;
};

// Parses `input`, relative to `base` when given. Nothing when the input is not an address.
// A scheme other than http, https, ws, wss and ftp is recognised but not read further
// (`parsed` false). Host names beyond ASCII are not supported: they fail.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace kestro::url
