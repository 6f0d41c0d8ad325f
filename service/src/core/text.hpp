// Random ids, comparison with a secret, base64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "secure_random.hpp"

namespace kestro::service {

// A random id of `length` characters from 0-9 and a-z, each equally likely.
std::string random_id(std::size_t length);

// Compares a text with a secret in time that depends only on the secret's length.
using secure_random::constant_time_equal;

std::string base64_encode(std::string_view bytes);

}  // namespace kestro::service
