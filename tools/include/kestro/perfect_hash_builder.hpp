#pragma once
// Build-time construction of a perfect-hash index ("hash, displace"): keys are grouped into
// buckets by their displacement pair, the largest bucket first each bucket gets the first pair
// (d1, d2) that puts all its keys into free slots; a hash key for which some bucket finds no pair
// is dropped for the next one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/perfect_hash.hpp"

namespace kestro::assets {

struct PerfectHashLayout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  // slot_of_key[i] is the slot of keys[i]; the slots are 0 .. keys.size() - 1, each used once.
  std::vector<std::size_t> slot_of_key;
};

// Chooses a hash key and displacement pairs for `keys`, which must be distinct (an exception
// otherwise). The search is seeded with `seed`, so the same keys and seed give the same layout.
// No keys give an index without pairs.
PerfectHashLayout build_perfect_hash(const std::vector<std::string>& keys,
                                     std::uint64_t seed = 0x6b657374726f);

}  // namespace kestro::assets
