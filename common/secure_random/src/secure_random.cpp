/*
 * Draws uniform 32-bit words from getrandom in per-thread batches and turns them into alphabet
 * characters by rejection. Each word's top bits index the alphabet, and indexes past its end are
 * thrown away rather than folded. The comparison ORs the byte differences over the whole expected
 * length.
 */
#include "secure_random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace secure_random {
namespace {

// Uniform 32-bit words from the kernel's CSPRNG, fetched in batches per thread.
std::uint32_t kernel_random_word() {
  thread_local std::array<std::uint32_t, 64> buffer;
  // Starting at the end forces a refill on each thread's first call.
  thread_local std::size_t next = buffer.size();
  if (next == buffer.size()) {
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for, so the loop keeps filling until all 256
    // bytes of the buffer are in.
    while (filled < sizeof(buffer)) {
      ssize_t n = getrandom(bytes + filled, sizeof(buffer) - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "fatal: the system's random source failed: %s\n", std::strerror(errno));
        std::abort();
      }
      filled += static_cast<std::size_t>(n);
    }
    next = 0;
  }
  return buffer[next++];
}

}  // namespace

std::string random_text_from(std::size_t length, std::string_view alphabet,
                             const std::function<std::uint32_t()>& next_word) {
  if (alphabet.size() < 2 || alphabet.size() > 256)
    throw std::invalid_argument("an alphabet has 2 to 256 characters");
  // This is the smallest bit count whose range covers the alphabet: 62 characters give 6 bits (64
  // slots), 16 give 4, and 256 give 8.
  unsigned bits = 1;
  while ((std::size_t{1} << bits) < alphabet.size())
    ++bits;
  std::string text;
  text.reserve(length);
  while (text.size() < length) {
    std::uint32_t index = next_word() >> (32 - bits);
    // A rejected word consumes a draw but adds no character, so next_word may be called more than
    // `length` times.
    if (index >= alphabet.size()) continue;
    text.push_back(alphabet[index]);
  }
  return text;
}

std::string random_text(std::size_t length, std::string_view alphabet) {
  return random_text_from(length, alphabet, kernel_random_word);
}

bool constant_time_equal(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is looked at whatever arrives, so the time says nothing about how
  // much of it matched, nor whether the lengths did.
  volatile unsigned char differ = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    differ = differ | static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return differ == 0;
}

}  // namespace secure_random
