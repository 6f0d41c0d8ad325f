// FTP, with explicit TLS whenever the server offers it (and its certificate checked).
#pragma once

#include <atomic>
#include <memory>

#include "stores/destination.hpp"
#include "stores/settings.hpp"

namespace kestro::service {

// RemoteError for credentials that cannot work; no connection is made yet.
std::unique_ptr<RemoteDestination> open_ftp_store(const StoreCredentials& creds,
                                                  const std::atomic<bool>& stop);

}  // namespace kestro::service
