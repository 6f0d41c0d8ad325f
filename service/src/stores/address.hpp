// Checks of what the operator typed for a store's address, so that nothing typed changes what
// a URL or a command means.
#pragma once

#include <string>

namespace kestro::service::address {

std::string trim(std::string s);
bool has_control(const std::string& s);
// A host name or address as typed; RemoteError for an empty one or one with a login, a path
// or anything else a URL would read apart. `what` names it in the message ("server").
std::string checked_host(const std::string& typed, const std::string& what);
// The port as typed, or `fallback` when none was; RemoteError for anything but 1 to 65535.
int checked_port(const std::string& typed, int fallback);
// An IPv6 address in brackets, as a URL takes it.
std::string url_host(const std::string& host);

}  // namespace kestro::service::address
