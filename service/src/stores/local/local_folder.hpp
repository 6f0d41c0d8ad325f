// A folder on this computer as a destination: the backup, made in a work folder inside it, is
// moved to its final name in one rename, so that nothing under that name is ever a part.
#pragma once

#include <atomic>
#include <memory>

#include "stores/destination.hpp"

namespace kestro::service {

// The prefix of the folder a run works in inside the destination, followed by the run's id.
inline constexpr const char* kPartialPrefix = ".kestro-partial-";

// `folder` is the destination, canonical; `work` the run's folder inside it, where a replaced
// backup folder goes so that it is removed with the work folder.
std::unique_ptr<Destination> open_local_folder(const fs::path& folder, const fs::path& work,
                                               const std::atomic<bool>& stop);

}  // namespace kestro::service
