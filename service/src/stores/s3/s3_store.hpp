// S3 and S3-compatible services: path-style at a custom endpoint, virtual-hosted at Amazon;
// libcurl signs each request (SigV4).
#pragma once

#include <atomic>
#include <memory>

#include "stores/destination.hpp"
#include "stores/settings.hpp"

namespace kestro::service {

// RemoteError for credentials that cannot work; no connection is made yet.
std::unique_ptr<RemoteDestination> open_s3_store(const StoreCredentials& creds,
                                                 const std::atomic<bool>& stop);

}  // namespace kestro::service
