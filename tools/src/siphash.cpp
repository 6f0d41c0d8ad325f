// SipHash, written from the algorithm's description: a 256-bit state of four 64-bit words, the
// message taken in little-endian 64-bit blocks, the last block carrying the length's low byte.
#include <bit>
#include <cstring>

#include "kestro/perfect_hash.hpp"

namespace kestro::assets {
namespace {

// Four state words; round() is one SipRound, and its add, rotate and xor steps depend on one
// another in the order written.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Builds the word byte by byte, so the result is little-endian whatever the host's byte order and
// needs no alignment: bytes 01 00 00 00 00 00 00 00 give 1.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// Runs C rounds per message block; wide xors 0xee into v1, which marks the 128-bit output. full is
// the size rounded down to whole blocks, so 13 bytes give one block and a 5-byte tail.
template <int C>
SipState absorb(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data, bool wide) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;

  const std::size_t full = data.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < full; at += 8) {
    const std::uint64_t m = load_le64(data.data() + at);
    s.v3 ^= m;
    for (int i = 0; i < C; ++i)
      s.round();
    s.v0 ^= m;
  }
  // A final block is always absorbed, even when the size is a multiple of 8, in which case it
  // holds only the length byte.
  std::uint8_t tail[8] = {};
  if (data.size() > full) std::memcpy(tail, data.data() + full, data.size() - full);
  // Only the low byte of the length is kept, so 256 and 0 bytes give the same length byte.
  tail[7] = static_cast<std::uint8_t>(data.size());
  const std::uint64_t last = load_le64(tail);
  s.v3 ^= last;
  for (int i = 0; i < C; ++i)
    s.round();
  s.v0 ^= last;
  return s;
}

}  // namespace

// After xoring 0xee into v2, D rounds give the first word; the second word continues from that
// state after v1 ^= 0xdd, so the two words must be computed in this order.
template <int C, int D>
std::array<std::uint64_t, 2> siphash_128(std::uint64_t k0, std::uint64_t k1,
                                         std::span<const std::uint8_t> data) {
  SipState s = absorb<C>(k0, k1, data, true);
  s.v2 ^= 0xee;
  for (int i = 0; i < D; ++i)
    s.round();
  const std::uint64_t first = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  for (int i = 0; i < D; ++i)
    s.round();
  const std::uint64_t second = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {first, second};
}

template <int C, int D>
std::uint64_t siphash_64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipState s = absorb<C>(k0, k1, data, false);
  // The 64-bit form marks v2 with 0xff and stops after a single output word.
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i)
    s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Explicit instantiations emit only the 1-3 and 2-4 round counts from this file.
template std::array<std::uint64_t, 2> siphash_128<1, 3>(std::uint64_t, std::uint64_t,
                                                        std::span<const std::uint8_t>);
template std::array<std::uint64_t, 2> siphash_128<2, 4>(std::uint64_t, std::uint64_t,
                                                        std::span<const std::uint8_t>);
template std::uint64_t siphash_64<1, 3>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);
template std::uint64_t siphash_64<2, 4>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);

}  // namespace kestro::assets
