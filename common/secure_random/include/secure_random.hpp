#pragma once
// Secrets made and compared safely: random texts from the kernel's CSPRNG, every character of
// the alphabet equally likely, and a comparison whose time does not tell where two texts part.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace secure_random {

inline constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kHexDigits = "0123456789abcdef";
inline constexpr std::string_view kLowerAlphanumeric = "0123456789abcdefghijklmnopqrstuvwxyz";

// `length` characters of `alphabet` (2 to 256 characters), drawn from the kernel's CSPRNG.
// Aborts the process when the random source fails: no secret is better than a guessable one.
std::string random_text(std::size_t length, std::string_view alphabet);

// The same rule over any source of uniform 32-bit words (tests feed it chosen words): each
// word's highest bits, as many as the alphabet's size needs, pick the character, and a word
// whose bits fall past the alphabet's end is dropped, so no character is likelier than another.
std::string random_text_from(std::size_t length, std::string_view alphabet,
                             const std::function<std::uint32_t()>& next_word);

// True when `given` holds the same bytes as the secret `expected`; the time taken depends on
// the length of `expected` only.
bool constant_time_equal(std::string_view given, std::string_view expected);

}  // namespace secure_random
