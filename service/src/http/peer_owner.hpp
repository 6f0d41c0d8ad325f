// Who is at the other end of a loopback connection: the user owning the client's socket, as
// the kernel's socket diagnostics tell it. The service answers only its own user's processes,
// so a token that another local user read from the process list is worth nothing to them.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kestro::service {

// The owner of the socket at the far end of the accepted loopback TCP connection `fd`; none
// when the kernel does not know it (the client went away, or it is not on this machine).
std::optional<uid_t> loopback_peer_owner(int fd);

}  // namespace kestro::service
