#include "secure_random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace secure_random;

TEST(RandomText, TheHighestBitsPickTheCharacterAndWordsPastTheAlphabetAreDropped) {
  // 62 characters take six bits; words from 0xF8000000 up (indexes 62 and 63) are skipped.
  std::vector<std::uint32_t> words = {0xF8000000u, 0xFFFFFFFFu, 0x00000000u, 0x04000000u, 0xF7FFFFFFu};
  for (int i = 0; i < 29; ++i)
    words.push_back(static_cast<std::uint32_t>(26 + i % 36) << 26);
  std::size_t next = 0;
  std::string token = random_text_from(32, kAlphanumeric, [&] { return words.at(next++); });
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.substr(0, 3), "AB9");  // index 0, 1 and 61
  EXPECT_EQ(token[3], 'a');
  EXPECT_EQ(next, words.size());  // the two dropped words consumed, nothing more than needed

  // 36 characters take six bits as well, so 28 of every 64 words are dropped, never folded
  // onto the first characters.
  std::vector<std::uint32_t> high = {36u << 26, 63u << 26, 35u << 26};
  next = 0;
  EXPECT_EQ(random_text_from(1, kLowerAlphanumeric, [&] { return high.at(next++); }), "z");
  EXPECT_EQ(next, 3u);
}

TEST(RandomText, FreshTextsUseOnlyTheAlphabetAndDiffer) {
  for (std::string_view alphabet : {kAlphanumeric, kHexDigits, kLowerAlphanumeric}) {
    std::set<std::string> seen;
    std::set<char> used;
    for (int i = 0; i < 50; ++i) {
      std::string t = random_text(32, alphabet);
      ASSERT_EQ(t.size(), 32u);
      for (char c : t)
        ASSERT_NE(alphabet.find(c), std::string_view::npos) << t;
      used.insert(t.begin(), t.end());
      seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(used.size(), alphabet.size());  // 1,600 draws reach every character
  }
  EXPECT_THROW(random_text(4, "a"), std::invalid_argument);
}

TEST(ConstantTimeEqual, SameBytesOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokeN", false},
      {"token", "token ", false},
      {"", "x", false},
      {"x", "", false},
      {"tok", "token", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}
