/*
 * Normalizes and checks the host and port text an operator typed, rejecting anything that would
 * change how a URL reads.
 */
#include "stores/address.hpp"

#include <cctype>

#include "stores/destination.hpp"

namespace kestro::service::address {

// Strips leading and trailing whitespace as std::isspace sees it. The cast keeps bytes above 0x7f
// from reaching isspace as negative values.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.erase(s.begin());
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  return s;
}

// Bytes of 0x80 and above are not treated as control characters, so UTF-8 text passes.
bool has_control(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string checked_host(const std::string& typed, const std::string& what) {
  const std::string host = trim(typed);
  if (host.empty()) throw RemoteError("No " + what + " was given: type the server's name or address");
  for (unsigned char c : host) {
    // Colons are allowed, so host:port text and bare IPv6 addresses get through, while spaces,
    // controls and URL delimiters do not.
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == '%') {
      throw RemoteError("The " + what + " \"" + host + "\" is not a valid host name or address");
    }
  }
  return host;
}

int checked_port(const std::string& typed, int fallback) {
  const std::string p = trim(typed);
  if (p.empty()) return fallback;
  int port = 0;
  for (char c : p) {
    // The bound is checked before the next digit is added, so the int cannot overflow. For
    // "999999" the sixth digit finds 99999 and throws, while "70000" ends the loop and is rejected
    // by the range check.
    if (c < '0' || c > '9' || port > 65535)
      throw RemoteError("The port \"" + p + "\" is not a number from 1 to 65535");
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) throw RemoteError("The port \"" + p + "\" is not a number from 1 to 65535");
  return port;
}

std::string url_host(const std::string& host) {
  // Wraps any host with a colon that is not already bracketed, so "::1" becomes "[::1]".
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

}  // namespace kestro::service::address
