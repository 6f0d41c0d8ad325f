/*
 * Checks SipHash against published SipHash-2-4 vectors and against a plain second SipHash-1-3-128,
 * then checks the perfect hash builder with PerfectHashIndex lookups. Keys come in four shapes and
 * many sizes. Each layout must give every key its own slot and find each key, and near misses,
 * random probes and an empty index must find nothing. Duplicates must be refused, equal inputs
 * must give equal layouts, and the slot formula and hash split are checked with worked values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kestro/perfect_hash.hpp"
#include "kestro/perfect_hash_builder.hpp"

using namespace kestro::assets;

namespace {

// Message bytes 00 01 .. (n-1), wrapping after 255.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(i);
  return v;
}

// The key 00 01 .. 0f of the published test vectors.
constexpr std::uint64_t kVectorK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kVectorK1 = 0x0f0e0d0c0b0a0908ULL;

// A second SipHash-1-3-128, written as plainly as possible: the message padded to whole blocks
// with the length byte at the end, every step spelled out.
std::array<std::uint64_t, 2> plain_siphash13_128(std::uint64_t k0, std::uint64_t k1,
                                                 const std::vector<std::uint8_t>& m) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // The 0xee that marks 128-bit output is folded into v1 from the start.
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee,
                        k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  auto sipround = [&] {
    v[0] += v[1];
    v[1] = rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = rotl(v[2], 32);
  };
  std::vector<std::uint8_t> padded = m;
  // Zero bytes are added until the length is 7 mod 8, then the length byte: 13 bytes pad to 15 and
  // become 16 (two blocks), and the empty message becomes one block.
  while (padded.size() % 8 != 7)
    padded.push_back(0);
  padded.push_back(static_cast<std::uint8_t>(m.size() & 0xff));
  for (std::size_t b = 0; b < padded.size(); b += 8) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i)
      word |= std::uint64_t{padded[b + i]} << (8 * i);
    v[3] ^= word;
    // One round per block and three per output word: the 1 and the 3 of SipHash-1-3.
    sipround();
    v[0] ^= word;
  }
  v[2] ^= 0xee;
  sipround();
  sipround();
  sipround();
  const std::uint64_t first = v[0] ^ v[1] ^ v[2] ^ v[3];
  v[1] ^= 0xdd;
  sipround();
  sipround();
  sipround();
  return {first, v[0] ^ v[1] ^ v[2] ^ v[3]};
}

struct Slot {
  // Holds only the key, so a lookup can compare the stored key with the probe; the view points
  // into BuiltIndex::keys.
  std::string_view key;
};

// An index laid out as the generator lays out the store's files.
struct BuiltIndex {
  std::vector<std::string> keys;
  PerfectHashLayout layout;
  std::vector<Slot> slots;
  PerfectHashIndex<Slot> index() const { return {layout.hash_key, layout.displacements, slots}; }
};

BuiltIndex build(std::vector<std::string> keys) {
  BuiltIndex b;
  b.keys = std::move(keys);
  b.layout = build_perfect_hash(b.keys);
  b.slots.resize(b.keys.size());
  for (std::size_t i = 0; i < b.keys.size(); ++i)
    b.slots.at(b.layout.slot_of_key[i]).key = b.keys[i];
  return b;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t max_len) {
  // Length is uniform in 0..max_len, and any byte value, zero included, may appear.
  std::string s(rng() % (max_len + 1), '\0');
  for (char& c : s)
    c = static_cast<char>(rng() & 0xff);
  return s;
}

enum class KeyShape { Bytes, Paths, SharedPrefix, Numbers };

std::vector<std::string> key_set(KeyShape shape, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::set<std::string> keys;
  // The set drops repeats, so the loop runs until count distinct keys exist; Numbers adds "0",
  // "1", .. because each insert grows the set.
  while (keys.size() < count) {
    switch (shape) {
      case KeyShape::Bytes:
        keys.insert(random_bytes(rng, 24));
        break;
      case KeyShape::Paths: {
        std::string p;
        for (std::size_t n = 1 + rng() % 3; n > 0; --n)
          p += "/" + std::to_string(rng() % 50) + "x";
        keys.insert(p + (rng() % 2 ? ".svg" : ".png"));
        break;
      }
      case KeyShape::SharedPrefix:
        keys.insert("/assets/index-" + std::string(1, static_cast<char>('A' + rng() % 26)) +
                    std::to_string(rng() % 100000) + ".js");
        break;
      case KeyShape::Numbers:
        keys.insert(std::to_string(keys.size()));
        break;
    }
  }
  return {keys.begin(), keys.end()};
}

}  // namespace

TEST(SipHash, MatchesPublishedSipHash24Vectors) {
  // The published SipHash-2-4 values for key 00..0f and message 00 01 .. (n-1): the same code with
  // other round counts, which checks the state, the block order and both finalisations.
  EXPECT_EQ((siphash_64<2, 4>(kVectorK0, kVectorK1, counting_bytes(0))), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((siphash_64<2, 4>(kVectorK0, kVectorK1, counting_bytes(1))), 0x74f839c593dc67fdULL);
  EXPECT_EQ((siphash_64<2, 4>(kVectorK0, kVectorK1, counting_bytes(15))), 0xa129ca6149be45e5ULL);
  // Published 128-bit SipHash-2-4 output for the empty message.
  const auto wide = siphash_128<2, 4>(kVectorK0, kVectorK1, counting_bytes(0));
  EXPECT_EQ(wide[0], 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(wide[1], 0x930255c71472f66dULL);
}

TEST(SipHash, OneThreeWideAgreesWithAPlainSecondImplementation) {
  std::mt19937_64 rng(1);
  // Lengths 0..80 cover every tail length and up to ten full blocks.
  for (std::size_t len = 0; len <= 80; ++len) {
    for (int rep = 0; rep < 8; ++rep) {
      std::vector<std::uint8_t> m(len);
      for (auto& b : m)
        b = static_cast<std::uint8_t>(rng());
      const std::uint64_t k1 = rng();
      // k0 is zero on even repetitions, as hash_key uses below, and random on odd ones.
      const std::uint64_t k0 = rep % 2 ? rng() : 0;
      EXPECT_EQ((siphash_128<1, 3>(k0, k1, m)), plain_siphash13_128(k0, k1, m)) << "length " << len;
    }
  }
  // Long messages: the length byte wraps at 256.
  std::vector<std::uint8_t> big(1000, 0x5a);
  EXPECT_EQ((siphash_128<1, 3>(0, 42, big)), plain_siphash13_128(0, 42, big));
  const std::string text = "/index.html";
  // The string form must hash the same bytes as the byte-vector form.
  EXPECT_EQ(siphash13_128(0, 7, text),
            plain_siphash13_128(0, 7, std::vector<std::uint8_t>(text.begin(), text.end())));
}

TEST(PerfectHash, FindsExactlyItsKeysForManyKeySets) {
  struct Case {
    KeyShape shape;
    std::size_t count;
  };
  const Case cases[] = {{KeyShape::Bytes, 1},        {KeyShape::Bytes, 2},         {KeyShape::Bytes, 7},
                        {KeyShape::Bytes, 300},      {KeyShape::Paths, 17},        {KeyShape::Paths, 120},
                        {KeyShape::SharedPrefix, 5}, {KeyShape::SharedPrefix, 64}, {KeyShape::Numbers, 6},
                        {KeyShape::Numbers, 1000}};
  std::uint64_t seed = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < 6; ++round) {
      auto b = build(key_set(c.shape, c.count, ++seed));
      SCOPED_TRACE("shape " + std::to_string(static_cast<int>(c.shape)) + ", " + std::to_string(c.count) +
                   " keys");
      // Every slot holds one key, and the pairs number one per five keys.
      std::vector<std::size_t> slots = b.layout.slot_of_key;
      std::sort(slots.begin(), slots.end());
      for (std::size_t i = 0; i < slots.size(); ++i)
        ASSERT_EQ(slots[i], i);
      // Rounded-up count: 17 keys give 4 pairs and 1000 keys give 200.
      EXPECT_EQ(b.layout.displacements.size(), (c.count + 4) / 5);

      const auto index = b.index();
      const std::set<std::string> members(b.keys.begin(), b.keys.end());
      for (const auto& k : b.keys) {
        const Slot* hit = index.find(k);
        ASSERT_NE(hit, nullptr) << "missing key of length " << k.size();
        EXPECT_EQ(hit->key, k);
      }
      // Near misses: a longer key, a shorter one, one byte changed, another letter case.
      for (const auto& k : b.keys) {
        std::vector<std::string> others = {k + std::string(1, '\0'), k + "x"};
        if (!k.empty()) {
          others.push_back(k.substr(0, k.size() - 1));
          std::string flipped = k;
          // Xor 0x20 flips the ASCII letter-case bit of the last byte.
          flipped.back() = static_cast<char>(flipped.back() ^ 0x20);
          others.push_back(flipped);
        }
        for (const auto& o : others)
          if (!members.count(o)) {
            EXPECT_EQ(index.find(o), nullptr);
          }
      }
    }
  }
}

TEST(PerfectHash, RandomKeySetsOfEverySize) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 300; ++round) {
    // 300 rounds with 1 to 60 random keys each; a random probe that happens to be a key is
    // skipped.
    const std::size_t count = 1 + rng() % 60;
    auto b = build(key_set(KeyShape::Bytes, count, rng()));
    const auto index = b.index();
    for (const auto& k : b.keys)
      ASSERT_NE(index.find(k), nullptr) << "round " << round;
    for (int probe = 0; probe < 20; ++probe) {
      const std::string other = random_bytes(rng, 24);
      if (std::find(b.keys.begin(), b.keys.end(), other) == b.keys.end()) {
        EXPECT_EQ(index.find(other), nullptr);
      }
    }
  }
}

TEST(PerfectHash, EmptyIndexFindsNothingAndDuplicatesAreRefused) {
  auto empty = build({});
  EXPECT_TRUE(empty.layout.displacements.empty());
  EXPECT_EQ(empty.index().find(""), nullptr);
  EXPECT_EQ(empty.index().find("/index.html"), nullptr);
  // A default-constructed index finds nothing either, not even a valid-looking path.
  EXPECT_EQ(PerfectHashIndex<Slot>{}.find("/index.html"), nullptr);

  // A repeated key is an error rather than being merged.
  EXPECT_THROW(build_perfect_hash({"/a", "/b", "/a"}), std::invalid_argument);
}

TEST(PerfectHash, SameKeysGiveTheSameLayout) {
  // The build must be reproducible: the same dist/ gives the same tables.
  const auto keys = key_set(KeyShape::Paths, 40, 5);
  const auto a = build_perfect_hash(keys);
  const auto b = build_perfect_hash(keys);
  EXPECT_EQ(a.hash_key, b.hash_key);
  EXPECT_EQ(a.slot_of_key, b.slot_of_key);
  ASSERT_EQ(a.displacements.size(), b.displacements.size());
  for (std::size_t i = 0; i < a.displacements.size(); ++i) {
    EXPECT_EQ(a.displacements[i].d1, b.displacements[i].d1);
    EXPECT_EQ(a.displacements[i].d2, b.displacements[i].d2);
  }
}

TEST(PerfectHash, SlotFollowsTheDisplacementFormula) {
  // (d1 * f1 + d2 + f2) wraps at 2^32 before the modulo.
  const KeyHash h{0, 0xffffffffu, 0x10u};
  EXPECT_EQ(displaced_slot(h, {2, 3}, 1000), 17u);  // 0x1fffffffe + 3 + 0x10 wraps to 0x11
  EXPECT_EQ(displaced_slot(h, {0, 0}, 7), 0x10u % 7);
  // The pair comes from the high half of the first word, f1 and f2 from the low halves.
  const auto words = siphash13_128(0, 1234, "/splash.html");
  const KeyHash k = hash_key(1234, "/splash.html");
  EXPECT_EQ(k.pair, static_cast<std::uint32_t>(words[0] >> 32));
  EXPECT_EQ(k.f1, static_cast<std::uint32_t>(words[0]));
  EXPECT_EQ(k.f2, static_cast<std::uint32_t>(words[1]));
}
