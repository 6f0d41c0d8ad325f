// Address reading, body decoding and charset extraction, checked against independent
// implementations (see oracle/oracle.hpp) over corpora of awkward input.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "oracle.hpp"
#include "webtext/encoding.hpp"
#include "webtext/url.hpp"

using namespace webtext_oracle;

// ---- addresses -------------------------------------------------------------------------------

TEST(WhatwgConformance, RedirectLocationsResolveAsNodeResolvesThem) {
  REQUIRE_NODE();
  json pairs = read_fixture("whatwg_redirects.json");
  json answers = ask_node({{"resolve", pairs}});
  ASSERT_EQ(answers["resolve"].size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::string base_text = pairs[i][0], location = pairs[i][1];
    const json& expected = answers["resolve"][i];
    SCOPED_TRACE(base_text + " + " + json(location).dump() + " -> " + expected.dump());
    auto base = kestro::url::parse(base_text);
    ASSERT_TRUE(base);
    auto ours = kestro::url::parse(location, &*base);
    if (expected.is_null()) {
      EXPECT_FALSE(ours) << ours->href();
      continue;
    }
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->scheme, expected["scheme"].get<std::string>());
    if (ours->parsed) {
      EXPECT_EQ(ours->href(), expected["href"].get<std::string>());
    }
  }
  // Host names beyond ASCII need the international mapping; they are refused, not guessed.
  auto base = kestro::url::parse("http://127.0.0.1:5/");
  EXPECT_FALSE(
      kestro::url::parse("http://b\xC3\xBC"
                         "cher.example/",
                         &*base));
}

// ---- encodings -------------------------------------------------------------------------------

TEST(WhatwgConformance, LabelsNameTheEncodingsNodeNames) {
  REQUIRE_NODE();
  std::vector<std::string> labels;
  for (auto label : kestro::text::known_labels()) {
    std::string l(label), upper;
    for (char c : l)
      upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    labels.push_back(l);
    labels.push_back(upper);
    labels.push_back(" \t" + l + "\n\f\r ");
    labels.push_back(l + "x");
    labels.push_back(l.substr(0, l.size() - 1));
  }
  for (const char* odd :
       {"", " ", "utf-7", "utf-32", "latin-1", "iso-8859-12", "iso-8859-11 x", "\xC2\xA0utf-8", "utf-8\v",
        "x-mac-greek", "cp949", "euc_kr", "shift-jis ", "GB18030", "\x0butf8"})
    labels.push_back(odd);
  json answers = ask_node({{"labels", labels}});
  if (!answers.value("label_table", false)) GTEST_SKIP() << "node does not expose its label table";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(json(labels[i]).dump());
    auto ours = kestro::text::encoding_for_label(labels[i]);
    const json& expected = answers["labels"][i];
    if (expected.is_null()) {
      EXPECT_FALSE(ours) << *ours;
    } else {
      EXPECT_EQ(ours.value_or("(none)"), expected.get<std::string>());
    }
  }
}

namespace {

struct DecodeCase {
  std::string encoding;
  std::string bytes;
};

// Every byte above ASCII of the single-byte encodings (ASCII is itself in all of them), every
// lead byte with every second byte of the double-byte ones, three- and four-byte codes, and
// random runs built around the bytes where each decoder changes state.
const std::vector<DecodeCase>& decoding_corpus() {
  static const std::vector<DecodeCase> corpus = [] {
    std::vector<DecodeCase> cases;
    std::mt19937 rng(20261216);
    auto random_bytes = [&](std::size_t max_len, const std::vector<unsigned char>& alphabet) {
      std::string s;
      std::size_t len = 1 + rng() % max_len;
      for (std::size_t k = 0; k < len; ++k)  // half from the alphabet, half anything at all
        s.push_back(static_cast<char>(rng() % 2 ? alphabet[rng() % alphabet.size()] : rng() % 256));
      return s;
    };
    std::string high_bytes;
    for (int b = 0x80; b < 256; ++b)
      high_bytes.push_back(static_cast<char>(b));
    for (const char* e :
         {"ibm866",       "iso-8859-2",   "iso-8859-3",   "iso-8859-4",     "iso-8859-5",    "iso-8859-6",
          "iso-8859-7",   "iso-8859-8",   "iso-8859-8-i", "iso-8859-10",    "iso-8859-13",   "iso-8859-14",
          "iso-8859-15",  "iso-8859-16",  "koi8-r",       "koi8-u",         "macintosh",     "windows-874",
          "windows-1250", "windows-1251", "windows-1252", "windows-1253",   "windows-1254",  "windows-1255",
          "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "x-user-defined"}) {
      cases.push_back({e, high_bytes});
      for (int b = 0x80; b < 256; ++b)
        cases.push_back({e, std::string(1, static_cast<char>(b))});
    }
    std::vector<unsigned char> cjk = {0x80, 0x81, 0x8E, 0x8F, 0xA1, 0xA3, 0xA4, 0xC8,
                                      0xFE, 0xFF, 0x30, 0x39, 0x40, 0x41, 0x7F, 0x61};
    for (const char* e : {"gb18030", "gbk", "big5", "euc-kr", "shift_jis", "euc-jp"}) {
      for (int lead = 0x80; lead < 256; ++lead)
        for (int trail = 0; trail < 256; ++trail)
          cases.push_back({e, std::string{static_cast<char>(lead), static_cast<char>(trail)}});
      for (int k = 0; k < 3000; ++k)
        cases.push_back({e, random_bytes(8, cjk)});
    }
    for (int lead = 0xA1; lead <= 0xFE; ++lead)
      for (int trail = 0xA1; trail <= 0xFE; ++trail)
        cases.push_back({"euc-jp", std::string{'\x8F', static_cast<char>(lead), static_cast<char>(trail)}});
    for (int k = 0; k < 4000; ++k) {
      std::string s{static_cast<char>(0x81 + rng() % 126), static_cast<char>(0x30 + rng() % 10),
                    static_cast<char>(0x81 + rng() % 126), static_cast<char>(0x30 + rng() % 10)};
      if (k % 4 == 0) s[0] = static_cast<char>(0x81 + rng() % 4);     // the dense part of the ranges
      if (k % 5 == 0) s[0] = static_cast<char>(0x90 + rng() % 0x54);  // beyond the basic plane
      cases.push_back({"gb18030", s});
    }
    for (const char* s :
         {"\x81\x35\xF4\x37", "\x84\x31\xA4\x39", "\x84\x31\xA5\x30", "\xE3\x32\x9A\x35", "\xE3\x32\x9A\x36",
          "\x81\x30\x81\x30", "\x81\x30", "\x81\x30\x81", "\x81\x30\x81\x7A"})
      cases.push_back({"gb18030", s});
    std::vector<unsigned char> iso = {0x1B, 0x1B, 0x24, 0x28, 0x40, 0x42, 0x4A, 0x49, 0x21,
                                      0x30, 0x5C, 0x7E, 0x0E, 0x0F, 0x41, 0x7F, 0x80};
    for (int k = 0; k < 6000; ++k)
      cases.push_back({"iso-2022-jp", random_bytes(12, iso)});
    std::vector<unsigned char> u8 = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                     0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int k = 0; k < 6000; ++k)
      cases.push_back({"utf-8", random_bytes(10, u8)});
    std::vector<unsigned char> u16 = {0x00, 0x41, 0xD8, 0xDB, 0xDC, 0xDF, 0xFF, 0xFE, 0xE0};
    for (const char* e : {"utf-16le", "utf-16be"})
      for (int k = 0; k < 3000; ++k)
        cases.push_back({e, random_bytes(11, u16)});
    return cases;
  }();
  return corpus;
}

// Where WebKit's decoders part from the standard: after a JIS X 0212 code in EUC-JP that fails
// on its last byte WebKit keeps reading JIS X 0212, and after a bad ISO-2022-JP escape it drops
// the error of the byte read again. Inputs with those sequences are left to the hand-written
// cases below.
bool webkit_deviates(const DecodeCase& c) {
  const std::string& b = c.bytes;
  auto at = [&](std::size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0x100u; };
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (c.encoding == "euc-jp" && at(i) == 0x8F && at(i + 1) >= 0xA1 && at(i + 1) <= 0xFE &&
        !(at(i + 2) >= 0xA1 && at(i + 2) <= 0xFE) && i + 2 < b.size())
      return true;
    if (c.encoding == "iso-2022-jp" && at(i) == 0x1B && (at(i + 1) == 0x24 || at(i + 1) == 0x28)) {
      unsigned n = at(i + 2);
      bool valid = at(i + 1) == 0x28 ? (n == 0x42 || n == 0x4A || n == 0x49) : (n == 0x40 || n == 0x42);
      if (!valid) return true;
    }
  }
  return false;
}

// Compares our decoding of `cases` with `answers` (one text or null per case); a null answer
// must come from one of `unsupported`. Reports per encoding how many differ and the first.
void expect_same_decoding(const std::vector<const DecodeCase*>& cases, const json& answers,
                          const std::set<std::string>& unsupported, bool table_only_for_shift_jis) {
  ASSERT_EQ(answers.size(), cases.size());
  std::map<std::string, int> mismatches;
  std::map<std::string, std::string> first_mismatch;
  // BRIDGE_WHATWG_DUMP=FILE lists every difference, for looking into a failure.
  const char* dump_path = std::getenv("BRIDGE_WHATWG_DUMP");
  std::ofstream dump;
  if (dump_path) dump.open(dump_path);
  const std::string fffd = "\xEF\xBF\xBD";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& e = cases[i]->encoding;
    const json& expected = answers[i];
    if (expected.is_null()) {
      EXPECT_TRUE(unsupported.count(e)) << "the oracle cannot decode " << e;
      continue;
    }
    std::string ours = kestro::text::decode(cases[i]->bytes, e);
    std::string theirs = expected.get<std::string>();
    if (table_only_for_shift_jis && e == "shift_jis" &&
        (ours.find(fffd) != std::string::npos || theirs.find(fffd) != std::string::npos || theirs.size() < 2))
      continue;
    if (ours != theirs) {
      if (dump_path)
        dump << e << " " << hex(cases[i]->bytes) << " ours " << hex(ours) << " theirs " << hex(theirs)
             << "\n";
      if (mismatches[e]++ == 0)
        first_mismatch[e] = hex(cases[i]->bytes) + ": ours " + hex(ours) + ", theirs " + hex(theirs);
    }
  }
  for (const auto& [e, count] : mismatches)
    ADD_FAILURE() << e << ": " << count << " differ, first " << first_mismatch[e];
}

}  // namespace

// Node's TextDecoder serves the legacy encodings with ICU's converters, which part from the
// standard in ways of their own: "gbk" is not decoded as gb18030, lone 0x80 is U+0080 in Big5,
// EUC-JP and EUC-KR, EUC-KR lacks the extended Hangul, Big5 maps its extensions to private use,
// a bad ISO-2022-JP escape loses its bytes, windows-1252 is read as ISO-8859-1, three control
// characters move in IBM866 and Shift_JIS, and a bad Shift_JIS second byte that is ASCII is
// swallowed. So Node is asked only where it follows the standard: the single-byte encodings,
// UTF-8, UTF-16, gb18030 (also for gbk, which the standard decodes with the gb18030 decoder)
// and the Shift_JIS table. The page engine's own decoder (next test) checks everything.
TEST(WhatwgConformance, DecodingMatchesNodeWhereNodeFollowsTheStandard) {
  REQUIRE_NODE();
  const std::set<std::string> unreliable = {"big5",         "euc-kr",      "euc-jp",        "iso-2022-jp",
                                            "windows-1252", "iso-8859-16", "x-user-defined"};
  std::vector<const DecodeCase*> cases;
  json questions = json::array();
  // Bytes where ICU's single-byte tables part from the web's index (the page engine agrees
  // with ours on these).
  const std::map<std::string, std::string> icu_differs = {{"windows-874", "\xDB\xDC\xDD\xDE\xFC\xFD\xFE\xFF"},
                                                          {"windows-1253", "\xAA"},
                                                          {"windows-1255", "\xCA"},
                                                          {"koi8-u", "\xAE\xBE"}};
  auto shift_jis_code = [](const std::string& b) {
    if (b.size() != 2) return false;
    unsigned lead = static_cast<unsigned char>(b[0]), trail = static_cast<unsigned char>(b[1]);
    return ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) &&
           ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC));
  };
  for (const auto& c : decoding_corpus()) {
    if (unreliable.count(c.encoding)) continue;
    if (c.encoding == "shift_jis" && !shift_jis_code(c.bytes)) continue;
    if (auto it = icu_differs.find(c.encoding);
        it != icu_differs.end() && c.bytes.find_first_of(it->second) != std::string::npos)
      continue;
    cases.push_back(&c);
    questions.push_back({c.encoding == "gbk" ? "gb18030" : c.encoding, hex(c.bytes)});
  }
  json answers = ask_node({{"decode", questions}});
  expect_same_decoding(cases, answers["decode"], {}, /*table_only_for_shift_jis=*/true);
}

TEST(WhatwgConformance, DecodingMatchesThePageEnginesOwnDecoder) {
  std::vector<const DecodeCase*> cases;
  json questions = json::array();
  for (const auto& c : decoding_corpus()) {
    // WebKit has no ISO-8859-16 decoder (it answers nothing); that table is checked by hand.
    if (c.encoding == "iso-8859-16" || webkit_deviates(c)) continue;
    cases.push_back(&c);
    questions.push_back({c.encoding, hex(c.bytes)});
  }
  auto answers = ask_webkit({{"decode", questions}});
  if (!answers) GTEST_SKIP() << "WebKitGTK cannot run here";
  expect_same_decoding(cases, (*answers)["decode"], {}, /*table_only_for_shift_jis=*/false);
}

TEST(Decoding, EncodingsNodeCannotCheckAreDecodedByTheirTables) {
  using kestro::text::decode;
  // windows-1252 (also "latin1", "ascii", "iso-8859-1"): 0x80..0x9F as the code page has them,
  // the five unassigned bytes as the C1 controls, 0xA0..0xFF as themselves.
  const char32_t c1[32] = {0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021,
                           0x2C6,  0x2030, 0x160,  0x2039, 0x152,  0x8D,   0x17D,  0x8F,
                           0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                           0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};
  for (int b = 0x80; b < 256; ++b) {
    char32_t expected = b < 0xA0 ? c1[b - 0x80] : static_cast<char32_t>(b);
    EXPECT_EQ(decode(std::string(1, static_cast<char>(b)), "windows-1252"), utf8(expected)) << std::hex << b;
  }
  EXPECT_EQ(kestro::text::encoding_for_label("ASCII"), "windows-1252");
  // iso-8859-16: a sample of the letters that tell it from its neighbours.
  struct Byte {
    unsigned char b;
    char32_t cp;
  };
  for (const Byte& x :
       {Byte{0xA1, 0x104}, Byte{0xA4, 0x20AC}, Byte{0xA6, 0x160}, Byte{0xAA, 0x218}, Byte{0xBA, 0x219},
        Byte{0xDE, 0x21A}, Byte{0xFE, 0x21B}, Byte{0xD5, 0x150}, Byte{0x9F, 0x9F}, Byte{0xFF, 0xFF}})
    EXPECT_EQ(decode(std::string(1, static_cast<char>(x.b)), "iso-8859-16"), utf8(x.cp))
        << std::hex << int(x.b);
  // x-user-defined: the high half into the private-use block at U+F780.
  EXPECT_EQ(decode("A\x80\xFF", "x-user-defined"), "A" + utf8(0xF780) + utf8(0xF7FF));
  // replacement: anything at all is one U+FFFD; nothing stays nothing.
  EXPECT_EQ(decode("abc\xFF", "replacement"), utf8(0xFFFD));
  EXPECT_EQ(decode("", "replacement"), "");
}

// Node's converters for these differ from the standard in their error handling and, for Big5
// and EUC-KR, in their tables, so the standard's own behaviour is checked here by hand: a bad
// second byte that is ASCII is read again as itself, any other is swallowed with the lead.
TEST(Decoding, EastAsianDecodersFollowTheStandardsStateMachines) {
  const std::string e = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* encoding;
    std::string bytes, expected;
  };
  const std::vector<Case> cases = {
      {"big5", "\xA4\x40", "\xE4\xB8\x80"},                              // U+4E00
      {"big5", "\x88\x62\x88\x64", "\xC3\x8A\xCC\x84\xC3\x8A\xCC\x8C"},  // two characters each
      {"big5", "\x87\x40", "\xE4\x8F\xB0"},                              // U+43F0, not a private-use stand-in
      {"big5", "\x80", e},
      {"big5", "\xA4 ", e + " "},
      {"big5",
       "\xA4\xFF"
       "A",
       e + "A"},
      {"big5", "\xA4", e},
      {"euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},  // U+AC00
      {"euc-kr", "\x81\x41", "\xEA\xB0\x82"},  // U+AC02, beyond KS X 1001
      {"euc-kr", "\x80", e},
      {"euc-kr", "\xB0\x0A", e + "\n"},
      {"euc-kr", "\xB0\x20", e + " "},
      {"euc-jp", "\xA4\xA2", "\xE3\x81\x82"},      // U+3042
      {"euc-jp", "\x8E\xB1", "\xEF\xBD\xB1"},      // U+FF71, half-width katakana
      {"euc-jp", "\x8F\xB0\xA1", "\xE4\xB8\x82"},  // U+4E02, JIS X 0212
      {"euc-jp",
       "\x8E"
       "A",
       e + "A"},
      {"euc-jp", "\x80", e},
      {"euc-jp", "\xA4", e},
      {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},  // U+3042
      {"shift_jis", "\x80\xA1\xDF", "\xC2\x80\xEF\xBD\xA1\xEF\xBE\x9F"},
      {"shift_jis", "\xF0\x40\xF9\xFC", "\xEE\x80\x80\xEE\x9D\x97"},  // the user-defined area
      {"shift_jis",
       "\x82"
       "A",
       e + "A"},
      {"shift_jis", "\x81\xFD", e},
      {"shift_jis", "\xA0\xFD", e + e},
      {"iso-2022-jp", "a\x1B$B\x30\x21\x1B(Bb",
       "a\xE4\xBA\x9C"
       "b"},  // U+4E9C
      {"iso-2022-jp", "\x1B(J\\~", "\xC2\xA5\xE2\x80\xBE"},
      {"iso-2022-jp", "\x1B(I\x31", "\xEF\xBD\xB1"},
      {"iso-2022-jp", "\x1B(X", e + "(X"},  // a bad escape is an error and its bytes are text again
      {"iso-2022-jp", "\x1B(", e + "("},
      {"iso-2022-jp", "\x1B", e},
      {"iso-2022-jp", "\x1B(B\x1B(Bx", e + "x"},  // two escapes with nothing between them
      {"iso-2022-jp", "\x1B$B\x30", e},
      {"iso-2022-jp", "\x1B$B\x30\x1B(Bx", e + "x"},
      {"iso-2022-jp", "\x0E\x80", e + e},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + hex(c.bytes));
    EXPECT_EQ(hex(kestro::text::decode(c.bytes, c.encoding)), hex(c.expected));
  }
}

TEST(Decoding, ByteOrderMarkThenCharsetThenUtf8) {
  using kestro::text::decode_body;
  struct Case {
    std::string bytes;
    std::optional<std::string> content_type;
    std::string expected;
  };
  const std::string fffd = utf8(0xFFFD);
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", std::nullopt, "\xEF\xBB\xBFx"},  // only the first mark goes
      {"\xEF\xBB\xBF\x80", "text/plain; charset=windows-1252", fffd},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), std::nullopt, utf8(0x1F600)},
      {std::string("\xFE\xFF\xD8\x3D", 4), std::nullopt, fffd},  // a lone lead surrogate at the end
      {std::string("\xFF\xFEx", 3), std::nullopt, fffd},         // a dangling byte
      {"\x80", "text/plain; charset=\"windows-1252\"", utf8(0x20AC)},
      {"\x80", "text/plain; charset=windows-1252 ", utf8(0x20AC)},
      {"\x80", "text/plain; charset=nonsense", fffd},
      {"\x80", "no media type; charset=windows-1252", fffd},
      {"\x80", "text/plain", fffd},
      {std::string("h\0i\0", 4), "text/plain; charset=utf-16", "hi"},
      {std::string("\0h\0i", 4), "text/plain; charset=UTF-16BE", "hi"},
      {"\xF0\x9F\x98", std::nullopt, fffd},                // a cut sequence is one error
      {"\xE0\x80\x80", std::nullopt, fffd + fffd + fffd},  // overlong: every byte an error
      {"\xED\xA0\x80", std::nullopt, fffd + fffd + fffd},  // an encoded surrogate likewise
      {"\xF4\x90\x80\x80", std::nullopt, fffd + fffd + fffd + fffd},
      {"\xC3", std::nullopt, fffd},
      {"a\xC3"
       "b",
       std::nullopt, "a" + fffd + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes) + " " + c.content_type.value_or("(no header)"));
    EXPECT_EQ(decode_body(c.bytes, c.content_type), c.expected);
  }
}

// Strings of up to four bytes over the bytes where UTF-8's rules change (ASCII, each end of the
// continuation ranges, the leads of every length and those that never lead), each also behind
// ASCII bytes that put it at every place of an eight-byte word and followed by one.
static std::vector<std::string> awkward_utf8_strings() {
  const std::string alphabet(
      "\x00\x41\x7F\x80\x8F\x90\x9F\xA0\xBF\xC0\xC1\xC2\xDF\xE0\xE1\xED\xEF\xF0\xF4\xF5\xFF", 21);
  std::vector<std::string> out = {""};
  std::vector<std::string> level = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> next;
    for (const auto& s : level)
      for (char c : alphabet)
        next.push_back(s + c);
    out.insert(out.end(), next.begin(), next.end());
    level = std::move(next);
  }
  const std::size_t generated = out.size();
  for (std::size_t i = 0; i < generated; i += 97)
    for (std::size_t pad = 1; pad <= 9; ++pad)
      out.push_back(std::string(pad, 'a') + out[i] + "z");
  return out;
}

TEST(Decoding, ABodyIsItsOwnTextExactlyWhenItIsWellFormedUtf8ReadAsUtf8) {
  using kestro::text::body_as_is;
  using kestro::text::decode_body;
  using kestro::text::is_utf8;
  // Decoding changes a UTF-8 text exactly when it holds a bad sequence, so the decoder is the
  // oracle of both.
  const std::vector<std::optional<std::string>> utf8_types = {
      std::nullopt, "application/json", "text/plain; charset=UTF-8", "text/plain; charset=utf-7"};
  for (const auto& bytes : awkward_utf8_strings()) {
    const std::string decoded = decode_body(bytes, std::nullopt);
    const bool well_formed = decoded == bytes;
    ASSERT_EQ(is_utf8(bytes), well_formed) << hex(bytes);
    for (const auto& type : utf8_types) {
      auto as_is = body_as_is(bytes, type);
      ASSERT_EQ(as_is.has_value(), well_formed) << hex(bytes) << " " << type.value_or("(no header)");
      if (as_is) {
        ASSERT_EQ(*as_is, decode_body(bytes, type));
      }
    }
  }
  struct Case {
    std::string bytes;
    std::optional<std::string> content_type;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBFh\xC3\xA9", std::nullopt, "h\xC3\xA9"},          // the mark goes
      {"\xEF\xBB\xBFhi", "text/plain; charset=windows-1252", "hi"},  // and beats the charset
      {"\xEF\xBB\xBF\xFF", std::nullopt, std::nullopt},              // bad after the mark
      {std::string("\xFF\xFEh\0", 4), std::nullopt, std::nullopt},   // UTF-16 to decode
      {std::string("\xFE\xFF\0h", 4), "application/json", std::nullopt},
      {"plain ascii", "text/plain; charset=windows-1252", std::nullopt},        // another encoding
      {"plain ascii", "text/plain; charset=iso-2022-kr", std::nullopt},         // the replacement one
      {"h\xC3\xA9", "text/plain; charset=\"unicode-1-1-utf-8\"", "h\xC3\xA9"},  // a UTF-8 label
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes) + " " + c.content_type.value_or("(no header)"));
    auto as_is = body_as_is(c.bytes, c.content_type);
    ASSERT_EQ(as_is.has_value(), c.expected.has_value());
    if (as_is) {
      EXPECT_EQ(*as_is, *c.expected);
      EXPECT_EQ(*as_is, decode_body(c.bytes, c.content_type));
    }
  }
}

TEST(WhatwgConformance, CharsetIsTakenFromTheMediaTypeAsNodeReadsIt) {
  REQUIRE_NODE();
  json values = read_fixture("whatwg_content_types.json");
  json answers = ask_node({{"mime", values}});
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string value = values[i];
    SCOPED_TRACE(json(value).dump());
    auto ours = kestro::text::charset_parameter(value);
    const json& expected = answers["mime"][i];
    if (expected.is_null()) {
      EXPECT_FALSE(ours) << *ours;
    } else {
      EXPECT_EQ(ours.value_or("(none)"), expected.get<std::string>());
    }
  }
  // A value with a byte outside tab and printable ASCII is not read at all.
  EXPECT_FALSE(kestro::text::charset_parameter("text/plain; charset=koi8-r; x=\xE9"));
  EXPECT_FALSE(kestro::text::charset_parameter("text/plain; charset=koi8-r\x01"));
}
