/*
 * Builds a minimal perfect hash over distinct string keys, so that each key gets its own slot in
 * 0..n-1 from its hash and a displacement pair shared by its bucket of about five keys.
 * build_perfect_hash rejects duplicates and then draws hash keys from a splitmix64 sequence that
 * starts at the seed. try_layout tries each hash key in turn until one places every bucket. The
 * layout holds the winning hash key, one pair per bucket and each key's slot, so the same keys and
 * seed give the same layout.
 */
#include "kestro/perfect_hash_builder.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace kestro::assets {
namespace {

// Keys per displacement pair: small buckets make free slots easy to find.
constexpr std::size_t kKeysPerPair = 5;
// Number of hash keys tried before giving up, not a limit on the number of keys.
constexpr int kMaxHashKeys = 10000;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One attempt with a given hash key; false when some bucket finds no free pair.
bool try_layout(const std::vector<std::string>& keys, std::uint64_t hash_key_value, PerfectHashLayout& out) {
  const std::size_t n = keys.size();
  // Rounded up, so 12 keys give (12 + 4) / 5 = 3 pairs.
  const std::size_t pair_count = (n + kKeysPerPair - 1) / kKeysPerPair;

  std::vector<KeyHash> hashes;
  hashes.reserve(n);
  for (const auto& k : keys)
    hashes.push_back(hash_key(hash_key_value, k));

  std::vector<std::vector<std::size_t>> buckets(pair_count);
  for (std::size_t i = 0; i < n; ++i)
    buckets[hashes[i].pair % pair_count].push_back(i);
  std::vector<std::size_t> order(pair_count);
  std::iota(order.begin(), order.end(), 0);
  // Largest buckets are placed first, while most slots are still free; stable_sort keeps
  // equal-sized buckets in index order, which keeps the result reproducible.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<bool> taken(n, false);
  // Marks the slots of the pair being tried, by the number of the try, so no clearing is needed.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t try_number = 0;
  std::vector<Displacement> displacements(pair_count);
  std::vector<std::size_t> slot_of_key(n, 0);
  std::vector<std::size_t> slots;

  for (std::size_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) break;  // sorted largest first: the rest are empty too
    bool placed = false;
    // Pairs (d1, d2) with both below n are tried in order, up to n * n tries per bucket.
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++try_number;
        slots.clear();
        bool fits = true;
        for (std::size_t key_index : bucket) {
          const std::size_t slot = displaced_slot(hashes[key_index], {d1, d2}, n);
          // A slot taken by an earlier bucket, or hit twice by keys of this bucket within this
          // try, rejects the pair.
          if (taken[slot] || tried[slot] == try_number) {
            fits = false;
            break;
          }
          tried[slot] = try_number;
          slots.push_back(slot);
        }
        // Only a pair that fits every key of the bucket marks its slots taken, so a rejected try
        // leaves taken unchanged.
        if (!fits) continue;
        for (std::size_t j = 0; j < bucket.size(); ++j) {
          taken[slots[j]] = true;
          slot_of_key[bucket[j]] = slots[j];
        }
        displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  // out is written only on success, so a failed hash key leaves the layout as it was.
  out.hash_key = hash_key_value;
  out.displacements = std::move(displacements);
  out.slot_of_key = std::move(slot_of_key);
  return true;
}

}  // namespace

PerfectHashLayout build_perfect_hash(const std::vector<std::string>& keys, std::uint64_t seed) {
  PerfectHashLayout layout;
  if (keys.empty()) return layout;

  // Sorted views expose duplicates as neighbours without copying the strings; keys is passed on
  // unsorted, so slot_of_key follows the caller's order.
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end())
    throw std::invalid_argument("duplicate key in perfect-hash index: \"" + std::string(*dup) + "\"");

  std::uint64_t state = seed;
  for (int attempt = 0; attempt < kMaxHashKeys; ++attempt)
    if (try_layout(keys, splitmix64(state), layout)) return layout;
  throw std::runtime_error("no perfect-hash layout found for " + std::to_string(keys.size()) + " keys");
}

}  // namespace kestro::assets
