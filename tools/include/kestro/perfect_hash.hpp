#pragma once
// The perfect-hash index of the embedded asset store: SipHash-1-3 with a 128-bit result, keyed
// (0, the index's hash key), picks one displacement pair from the high half of the first word;
// the pair then places the key in exactly one slot. A look-up hashes once and compares one entry.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestro::assets {

// SipHash with `C` compression and `D` finalisation rounds and the 128-bit output, as two
// 64-bit words: the first is the digest's first eight bytes read little-endian, the second the
// last eight.
template <int C, int D>
std::array<std::uint64_t, 2> siphash_128(std::uint64_t k0, std::uint64_t k1,
                                         std::span<const std::uint8_t> data);

// The same rounds with the 64-bit output.
template <int C, int D>
std::uint64_t siphash_64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

inline std::array<std::uint64_t, 2> siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view text) {
  return siphash_128<1, 3>(k0, k1, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// The three numbers a key's hash gives the index.
struct KeyHash {
  std::uint32_t pair;  // high 32 bits of the first word: chooses the displacement pair
  std::uint32_t f1;    // low 32 bits of the first word
  std::uint32_t f2;    // low 32 bits of the second word
};

inline KeyHash hash_key(std::uint64_t index_key, std::string_view key) {
  const auto words = siphash13_128(0, index_key, key);
  return {static_cast<std::uint32_t>(words[0] >> 32), static_cast<std::uint32_t>(words[0]),
          static_cast<std::uint32_t>(words[1])};
}

// The slot of a key: d1 * f1 + d2 + f2 wrapping at 2^32, then modulo the slot count.
inline std::size_t displaced_slot(const KeyHash& h, const Displacement& d, std::size_t slots) {
  const std::uint32_t mixed = static_cast<std::uint32_t>(d.d1 * h.f1 + d.d2 + h.f2);
  return static_cast<std::size_t>(mixed) % slots;
}

// A read-only perfect-hash table over entries that carry a `key` (a std::string_view).
template <class Entry>
struct PerfectHashIndex {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;

  // The entry stored under exactly `key`, or nullptr. Examines one slot only.
  const Entry* find(std::string_view key) const {
    if (displacements.empty() || entries.empty()) return nullptr;
    const KeyHash h = kestro::assets::hash_key(hash_key, key);
    const Displacement& d = displacements[h.pair % displacements.size()];
    const Entry& candidate = entries[displaced_slot(h, d, entries.size())];
    return candidate.key == key ? &candidate : nullptr;
  }
};

}  // namespace kestro::assets
