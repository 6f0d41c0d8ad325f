// The host keys of the SFTP servers, kept in the data folder's "known_hosts" in the OpenSSH
// format: one "host type key" line a host, the host written "[host]:port" for a port other than
// 22. The first key seen for a host is kept; a different one later is refused.
#pragma once

#include <string>

#include "core/files.hpp"

namespace kestro::service {

enum class HostKeyCheck {
  Known,       // the key kept for the host
  Added,       // the host's first key, now kept
  Changed,     // another key than the one kept: refused
  Unwritable,  // a first key that could not be kept: refused
};

// Creates the file, private to the user, if it is missing: libssh2 keeps the mode of a file it
// rewrites.
void create_known_hosts(const fs::path& file);

// Checks `key` (base64) of `type` ("ssh-ed25519") for the host, and keeps it if the host has
// none yet. Safe to call from several threads.
HostKeyCheck check_host_key(const fs::path& file, const std::string& host, int port, const std::string& type,
                            const std::string& key);

}  // namespace kestro::service
