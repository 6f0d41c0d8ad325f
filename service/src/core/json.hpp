// The JSON of the service's records and replies: objects keep their keys in the order written.
#pragma once

#include <nlohmann/json.hpp>

namespace kestro::service {

using ojson = nlohmann::ordered_json;

}  // namespace kestro::service
