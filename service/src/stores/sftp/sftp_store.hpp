// SFTP, logging in with the password or, without one, with the user's own SSH key; the
// server's host key is checked against `known_hosts` (known_hosts.hpp).
#pragma once

#include <atomic>
#include <memory>

#include "core/files.hpp"
#include "stores/destination.hpp"
#include "stores/settings.hpp"

namespace kestro::service {

// RemoteError for credentials that cannot work; no connection is made yet.
std::unique_ptr<RemoteDestination> open_sftp_store(const StoreCredentials& creds, const fs::path& known_hosts,
                                                   const std::atomic<bool>& stop);

}  // namespace kestro::service
