/*
 * Turns reply bytes into UTF-8 text. decode_body picks the encoding: a byte-order mark first, then
 * the charset parameter of a Content-Type value, mapped to a canonical name through the label
 * table, and UTF-8 when neither settles it. decode then dispatches on that name. UTF-8, UTF-16,
 * the single-byte tables and x-user-defined are decoded here alone. The multi-byte encodings run
 * state machines over a ByteQueue that can hand bytes back, and they ask per-thread iconv
 * converters (IndexLookup) only for the characters of a complete code. Malformed input becomes
 * U+FFFD rather than an error, so every decoder returns text for any input.
 */
#include "bridge_text_decoding.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "bridge_text_decoding_tables.hpp"

namespace kestro::text {
namespace {

// ---- labels -------------------------------------------------------------------------------------

struct LabelGroup {
  // The canonical name that decode() and single_byte_table() compare against.
  std::string_view encoding;
  // Lower-case labels only: encoding_for_label lowers its input but not these entries, so an
  // upper-case entry could never match.
  std::vector<std::string_view> labels;
};

// Built once, on first use, as a function-local static. Its views point into string literals, so
// they stay valid for the whole program and label_index can use them as keys.
const std::vector<LabelGroup>& label_groups() {
  static const std::vector<LabelGroup> groups = {
      {"utf-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"ibm866", {"866", "cp866", "csibm866", "ibm866"}},
      {"iso-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
        "latin2"}},
      {"iso-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
        "latin3"}},
      {"iso-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
        "latin4"}},
      {"iso-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"iso-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"iso-8859-7",
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
        "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"iso-8859-8",
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
        "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"iso-8859-8-i", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"iso-8859-10",
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"iso-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"iso-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"iso-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"iso-8859-16", {"iso-8859-16"}},
      {"koi8-r", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"koi8-u", {"koi8-ru", "koi8-u"}},
      {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252",
       {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
        "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
        "x-cp1252"}},
      {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254",
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"gbk",
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"gb18030", {"gb18030"}},
      {"big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"euc-jp", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"iso-2022-jp", {"csiso2022jp", "iso-2022-jp"}},
      {"shift_jis",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"euc-kr",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
        "ksc_5601", "windows-949"}},
      {"replacement",
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"utf-16be", {"unicodefffe", "utf-16be"}},
      {"utf-16le",
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", {"x-user-defined"}},
  };
  return groups;
}

const std::map<std::string_view, std::string_view>& label_index() {
  // emplace keeps the first mapping if a label appears in two groups. The map keeps labels sorted
  // by byte value, which is the order known_labels returns.
  static const std::map<std::string_view, std::string_view> index = [] {
    std::map<std::string_view, std::string_view> m;
    for (const auto& group : label_groups())
      for (auto label : group.labels) m.emplace(label, group.encoding);
    return m;
  }();
  return index;
}

// Form feed counts as whitespace for labels.
bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// HTTP whitespace, used for header values, leaves form feed out.
bool is_http_whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Changes only A..Z, whatever the locale, so bytes above 0x7F stay as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The whitespace test is passed as a function pointer, so labels and header values can each be
// trimmed by their own rule.
std::string_view trim(std::string_view s, bool (*space)(char)) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// ---- MIME types -------------------------------------------------------------------------------

bool is_token_char(unsigned char c) {
  // Token characters, used for type, subtype and parameter names: letters, digits and the
  // punctuation listed below.
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // std::strchr finds the string's own terminating zero when c is 0, so the extra test keeps the
  // NUL byte out.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool all_token_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Tab, and any byte from 0x20 up except DEL. Bytes above 0x7E pass this test, but
// charset_parameter has already refused them in the whole value.
bool is_quoted_string_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// ---- output -----------------------------------------------------------------------------------

void append_utf8(std::string& out, char32_t cp) {
  // Chooses the number of bytes from the size of the code point. For example, U+00E9 is below
  // 0x800, so it becomes 0xC0|0x03 and 0x80|0x29, the bytes C3 A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // Four bytes for code points from U+10000 up. For example, U+1F600 gives F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// U+FFFD is appended once for each error by every decoder in this file.
constexpr char32_t kReplacement = 0xFFFD;

// ---- UTF-8 and UTF-16 -------------------------------------------------------------------------

std::string decode_utf8(std::string_view bytes) {
  // ASCII takes one output byte per input byte, so the input's size is reserved as a first guess.
  std::string out;
  out.reserve(bytes.size());
  // cp gathers the payload bits, needed and seen count continuation bytes, and lower and upper
  // bound the next byte.
  char32_t cp = 0;
  int needed = 0, seen = 0;
  // The bounds narrow only for the first continuation byte after E0, ED, F0 or F4. That rejects
  // overlong forms, surrogates (ED A0..BF) and values past U+10FFFF. The bounds are reset once
  // that byte is taken.
  unsigned lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned b = static_cast<unsigned char>(bytes[i]);
    // Lead bytes C0, C1 and F5..FF, and stray continuation bytes 80..BF, reach the final else
    // branch and give one U+FFFD each.
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        append_utf8(out, kReplacement);
      }
      continue;
    }
    // i is not advanced, so the offending byte is read again as a possible lead. Example: in E0
    // 80, the 80 is below the raised bound A0, so E0 gives one U+FFFD and 80, read alone, gives a
    // second.
    if (b < lower || b > upper) {
      // The sequence so far is one error; the byte that broke it starts afresh.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      append_utf8(out, kReplacement);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    // Example: for E2 82 AC, cp starts at 0x02, becomes 0x82 after 82 and 0x20AC after AC. It is
    // written out when seen reaches needed, here 2.
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      append_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // A sequence cut short by the end of input is one error, however many of its bytes were read.
  if (needed != 0) append_utf8(out, kReplacement);
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Set while a lead surrogate waits for its trail unit.
  std::optional<unsigned> lead_surrogate;
  std::size_t i = 0;
  // Reads whole units only. With an odd length the last byte is left over (i ends at size - 1) for
  // the check after the loop.
  for (; i + 1 < bytes.size(); i += 2) {
    unsigned a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    // big_endian chooses which byte of the pair is the high one. For example, bytes 3D D8 read
    // little-endian give 0xD83D.
    unsigned unit = big_endian ? (a << 8) | b : (b << 8) | a;
    if (lead_surrogate) {
      unsigned lead = *lead_surrogate;
      lead_surrogate.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      append_utf8(out, kReplacement);  // the lone lead; this unit is read on its own below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A trail unit with no lead before it is an error on its own.
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  // A dangling byte and a dangling lead surrogate at the end make one error together.
  if (i < bytes.size() || lead_surrogate) append_utf8(out, kReplacement);
  return out;
}

// ---- single-byte ------------------------------------------------------------------------------

const SingleByteTable* single_byte_table(std::string_view encoding) {
  // iso-8859-8-i differs from iso-8859-8 only in how the text is laid out, not in its bytes.
  if (encoding == "iso-8859-8-i") encoding = "iso-8859-8";
  // A linear search. Table names have their ASCII case lowered for the compare, but encoding is
  // compared as given, so callers pass the lower-case names from label_index.
  for (std::size_t i = 0; i < kSingleByteTableCount; ++i) {
    std::string_view name = kSingleByteTables[i].name;
    if (name.size() == encoding.size() &&
        std::equal(name.begin(), name.end(), encoding.begin(), [](char a, char b) { return ascii_lower(a) == b; }))
      return &kSingleByteTables[i];
  }
  return nullptr;
}

// Bytes below 0x80 are copied as they are. Each higher byte b takes the table's code point high[b
// - 0x80], so entries 0 to 127 of high are read.
std::string decode_single_byte(std::string_view bytes, const SingleByteTable& table) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    unsigned b = static_cast<unsigned char>(c);
    if (b < 0x80) out.push_back(c);
    else append_utf8(out, table.high[b - 0x80]);
  }
  return out;
}

// Bytes below 0x80 are ASCII. Each higher byte maps in order onto a private-use code point: 0x80
// gives U+F780 and 0xFF gives U+F7FF.
std::string decode_x_user_defined(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    unsigned b = static_cast<unsigned char>(c);
    if (b < 0x80) out.push_back(c);
    else append_utf8(out, 0xF780 + b - 0x80);
  }
  return out;
}

// ---- multi-byte -------------------------------------------------------------------------------
// The decoders below follow the standard's state machines (which bytes an error swallows and
// which it hands back); only the index look-ups of a complete, well-formed code go to the C
// library's converters.

class IndexLookup {
 public:
  // Converters are opened once per thread and charset: opening one costs far more than a look-up.
  explicit IndexLookup(const char* charset) {
    // One map per thread, because an iconv_t carries conversion state and one thread's look-ups
    // must not disturb another's. A converter that failed to open is cached as (iconv_t)-1 as
    // well, so it is not retried and every look-up through it returns empty. Converters stay open
    // for the life of the thread.
    thread_local std::map<std::string, iconv_t> open;
    auto it = open.find(charset);
    if (it == open.end()) it = open.emplace(charset, iconv_open("UTF-32LE", charset)).first;
    cd_ = it->second;
  }

  // The characters that exactly these bytes stand for; empty when they stand for none.
  std::u32string operator()(std::initializer_list<unsigned> code) {
    std::u32string result;
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return result;
    // Callers hand over at most four bytes, so eight is enough. Each output code point takes four
    // bytes of UTF-32LE.
    char in[8];
    std::size_t n = 0;
    for (unsigned b : code) in[n++] = static_cast<char>(b);
    char out[64];
    char* ip = in;
    char* op = out;
    std::size_t il = n, ol = sizeof out;
    // Resets the shift state, so a stateful charset starts each look-up from its initial state,
    // whatever the previous look-up left behind.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::size_t r = iconv(cd_, &ip, &il, &op, &ol);
    // The code counts only if iconv took every byte: an invalid or incomplete code (r of -1, or
    // bytes left in il) stands for nothing.
    if (r == static_cast<std::size_t>(-1) || il != 0) return result;
    // Flush a stateful converter's pending output.
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1)) return result;
    // Four bytes make each code point. More than one code point means the code stands for several
    // characters; the decoders accept only a result of exactly one.
    std::size_t produced = (op - out) / 4;
    for (std::size_t k = 0; k < produced; ++k) {
      std::uint32_t cp;
      std::memcpy(&cp, out + 4 * k, 4);
      result.push_back(static_cast<char32_t>(cp));
    }
    return result;
  }

 private:
  iconv_t cd_;
};

// A byte queue with the standard's "prepend": bytes handed back are read again first.
class ByteQueue {
 public:
  // Views the caller's bytes without copying them, so those bytes must outlive the queue.
  explicit ByteQueue(std::string_view bytes) : bytes_(bytes) {}
  // The next byte, or -1 at the end (which may itself be handed back once).
  int next() {
    // Handed-back bytes are read before the rest of the input, in the order they were handed back.
    if (!pushed_.empty()) {
      int b = pushed_.front();
      pushed_.pop_front();
      return b;
    }
    if (pos_ < bytes_.size()) return static_cast<unsigned char>(bytes_[pos_++]);
    return -1;
  }
  // Inserts the whole list at the front in its own order: prepend({a, b}) makes next() return a,
  // then b, then whatever was pending before.
  void prepend(std::initializer_list<int> bytes) { pushed_.insert(pushed_.begin(), bytes.begin(), bytes.end()); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::deque<int> pushed_;
};

// Inclusive at both ends.
bool in_range(int b, int lo, int hi) { return b >= lo && b <= hi; }

// The web's JIS X 0208 index is the one Shift_JIS reads, Microsoft's extensions included, so
// EUC-JP and ISO-2022-JP look their codes up through the Shift_JIS form of the same pointer.
// The user-defined rows have no entry in it.
std::u32string jis0208(IndexLookup& cp932, long pointer) {
  // Maps a pointer (row times 94 plus cell) onto two Shift_JIS bytes, 188 pointers per lead byte.
  // Lead indices skip A0..DF (index 0x1F becomes E0), and trail indices skip 0x7F. Example:
  // pointer 283 gives lead index 1 and trail index 95, so the bytes 82 A0.
  if (pointer < 0 || pointer >= 94 * 94 || (pointer >= 8836 && pointer <= 10715)) return {};
  long lead = pointer / 188, trail = pointer % 188;
  unsigned lead_byte = static_cast<unsigned>(lead + (lead < 0x1F ? 0x81 : 0xC1));
  unsigned trail_byte = static_cast<unsigned>(trail + (trail < 0x3F ? 0x40 : 0x41));
  return cp932({lead_byte, trail_byte});
}
// -1, the end of input, does not count as ASCII, so the decoders never hand it back through this
// test.
bool is_ascii_byte(int b) { return b >= 0 && b < 0x80; }

// Writes each code point of a multi-character result in order.
void append_all(std::string& out, const std::u32string& cps) {
  for (char32_t cp : cps) append_utf8(out, cp);
}

// The two-byte codes where the C library's table follows a later edition of GB 18030 and the
// web's index does not: the ideographic space, and six characters the index keeps in the
// private-use area.
std::u32string gb18030_exception(int lead, int trail) {
  // Lead and trail form one 16-bit key; lead A3 and trail A0 give 0xA3A0. Any other code returns
  // empty, which leaves it to the converter.
  switch ((lead << 8) | trail) {
    case 0xA3A0: return U"\u3000";
    case 0xFE51: return U"\uE816";
    case 0xFE52: return U"\uE817";
    case 0xFE53: return U"\uE818";
    case 0xFE6C: return U"\uE831";
    case 0xFE76: return U"\uE83B";
    case 0xFE91: return U"\uE855";
    default: return {};
  }
}

// gbk and gb18030 share this decoder. first, second and third hold the bytes of an unfinished
// code. A four-byte code is a lead 81..FE, a digit 30..39, a byte 81..FE and a digit 30..39.
std::string decode_gb18030(std::string_view bytes) {
  IndexLookup lookup("GB18030");
  std::string out;
  ByteQueue q(bytes);
  int first = 0, second = 0, third = 0;
  while (true) {
    int b = q.next();
    if (b < 0) {
      // An unfinished code at the end of input is one error.
      if (first || second || third) append_utf8(out, kReplacement);
      break;
    }
    if (third) {
      if (!in_range(b, 0x30, 0x39)) {
        // Only the lead is dropped; the other three bytes are read again. Example: 81 30 81 41
        // gives U+FFFD, then 30 as ASCII, then 81 41 as a two-byte code.
        q.prepend({second, third, b});
        first = second = third = 0;
        append_utf8(out, kReplacement);
        continue;
      }
      // Example: 84 31 A4 39 gives ((3 * 10 + 1) * 126 + 35) * 10 + 9 = 39419, the end of the
      // first range. 90 30 81 30 gives 189000, the start of the second.
      long pointer = (((static_cast<long>(first) - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + b - 0x30;
      std::u32string cp;
      // Four-byte codes stand for characters only in the two ranges the standard gives.
      if (pointer == 7457) cp = U"\uE7C7";
      else if (pointer <= 39419 || (pointer >= 189000 && pointer <= 1237575)) cp = lookup({unsigned(first), unsigned(second), unsigned(third), unsigned(b)});
      first = second = third = 0;
      // A four-byte code hands nothing back. One that falls outside the ranges, or that the
      // converter cannot map, is a single error.
      if (cp.size() == 1) append_utf8(out, cp[0]);
      else append_utf8(out, kReplacement);
      continue;
    }
    if (second) {
      if (in_range(b, 0x81, 0xFE)) {
        third = b;
        continue;
      }
      q.prepend({second, b});
      first = second = 0;
      append_utf8(out, kReplacement);
      continue;
    }
    if (first) {
      if (in_range(b, 0x30, 0x39)) {
        second = b;
        continue;
      }
      // A lead followed by anything but a digit makes a two-byte code. Trails 40..7E and 80..FE
      // are looked up, first in the exception list and then through the converter.
      int lead = first;
      first = 0;
      std::u32string cp;
      if (in_range(b, 0x40, 0x7E) || in_range(b, 0x80, 0xFE)) {
        cp = gb18030_exception(lead, b);
        if (cp.empty()) cp = lookup({unsigned(lead), unsigned(b)});
      }
      if (cp.size() == 1) {
        append_utf8(out, cp[0]);
        continue;
      }
      // An ASCII trail is not swallowed by the error; it is read again as a character of its own.
      if (is_ascii_byte(b)) q.prepend({b});
      append_utf8(out, kReplacement);
      continue;
    }
    // A lone 0x80 stands for U+20AC, and a lone FF is an error.
    if (is_ascii_byte(b)) out.push_back(static_cast<char>(b));
    else if (b == 0x80) append_utf8(out, 0x20AC);
    else if (in_range(b, 0x81, 0xFE)) first = b;
    else append_utf8(out, kReplacement);
  }
  return out;
}

// HKSCS compatibility codes that the C library's converter no longer maps and the web's Big5
// index maps onto their unified characters, and the one code (0xF9FE) where the index keeps
// the half-width form. Sorted by code.
constexpr std::pair<std::uint16_t, char32_t> kBig5Extras[] = {
    {0x8E69, 0x7BB8}, {0x8E6F, 0x7C06}, {0x8E7E, 0x7CCE}, {0x8EAB, 0x7DD2}, {0x8EB4, 0x7E1D}, {0x8ECD, 0x8005},
    {0x8ED0, 0x8028}, {0x8F57, 0x83C1}, {0x8F69, 0x84A8}, {0x8F6E, 0x840F}, {0x8FCB, 0x89A6}, {0x8FCC, 0x89A9},
    {0x8FFE, 0x8D77}, {0x906D, 0x90FD}, {0x907A, 0x92B9}, {0x90DC, 0x975C}, {0x90F1, 0x97FF}, {0x91BF, 0x9F16},
    {0x9244, 0x8503}, {0x92AF, 0x5159}, {0x92B0, 0x515B}, {0x92B1, 0x515D}, {0x92B2, 0x515E}, {0x92C8, 0x936E},
    {0x92D1, 0x7479}, {0x9447, 0x6D67}, {0x94CA, 0x799B}, {0x95D9, 0x9097}, {0x9644, 0x975D}, {0x96ED, 0x701E},
    {0x96FC, 0x5B28}, {0x9B76, 0x7201}, {0x9B78, 0x77D7}, {0x9B7B, 0x7E87}, {0x9BC6, 0x99D6}, {0x9BDE, 0x91D4},
    {0x9BEC, 0x60DE}, {0x9BF6, 0x6FB6}, {0x9C42, 0x8F36}, {0x9C53, 0x4FBB}, {0x9C62, 0x71DF}, {0x9C68, 0x9104},
    {0x9C6B, 0x9DF0}, {0x9C77, 0x83CF}, {0x9CBC, 0x5C10}, {0x9CBD, 0x79E3}, {0x9CD0, 0x5A67}, {0x9D57, 0x8F0B},
    {0x9D5A, 0x7B51}, {0x9DC4, 0x62D0}, {0x9EA9, 0x6062}, {0x9EEF, 0x75F9}, {0x9EFD, 0x6C4A}, {0x9F60, 0x9B2E},
    {0x9F66, 0x9F17}, {0x9FCB, 0x50ED}, {0x9FD8, 0x5F0C}, {0xA063, 0x880F}, {0xA077, 0x62CE}, {0xA0D5, 0x7468},
    {0xA0DF, 0x7162}, {0xA0E4, 0x7250}, {0xA3C0, 0x2400}, {0xA3C1, 0x2401}, {0xA3C2, 0x2402}, {0xA3C3, 0x2403},
    {0xA3C4, 0x2404}, {0xA3C5, 0x2405}, {0xA3C6, 0x2406}, {0xA3C6, 0x2406}, {0xA3C7, 0x2407}, {0xA3C8, 0x2408},
    {0xA3C8, 0x2408}, {0xA3C8, 0x2408}, {0xA3C9, 0x2409}, {0xA3C9, 0x2409}, {0xA3CA, 0x240A}, {0xA3CB, 0x240B},
    {0xA3CC, 0x240C}, {0xA3CD, 0x240D}, {0xA3CE, 0x240E}, {0xA3CF, 0x240F}, {0xA3D0, 0x2410}, {0xA3D1, 0x2411},
    {0xA3D2, 0x2412}, {0xA3D3, 0x2413}, {0xA3D4, 0x2414}, {0xA3D5, 0x2415}, {0xA3D6, 0x2416}, {0xA3D7, 0x2417},
    {0xA3D8, 0x2418}, {0xA3D9, 0x2419}, {0xA3DA, 0x241A}, {0xA3DB, 0x241B}, {0xA3DC, 0x241C}, {0xA3DD, 0x241D},
    {0xA3DE, 0x241E}, {0xA3DF, 0x241F}, {0xA3E0, 0x2421}, {0xC6CF, 0x5EF4}, {0xC6D3, 0x65E0}, {0xC6D5, 0x7676},
    {0xC6D7, 0x96B6}, {0xC6DE, 0x3003}, {0xC6DF, 0x4EDD}, {0xF9FE, 0xFFED}, {0xFA5F, 0x5029}, {0xFA66, 0x507D},
    {0xFABD, 0x5305}, {0xFAC5, 0x5344}, {0xFAD5, 0x537F}, {0xFB48, 0x5605}, {0xFBB8, 0x5A77}, {0xFBF3, 0x5E75},
    {0xFBF9, 0x5ED0}, {0xFC4F, 0x5F58}, {0xFC6C, 0x60A4}, {0xFCB9, 0x6490}, {0xFCE2, 0x6674}, {0xFCF1, 0x675E},
    {0xFDB7, 0x6C9C}, {0xFDB8, 0x6E1D}, {0xFDBB, 0x6E2F}, {0xFDF1, 0x716E}, {0xFE52, 0x732A}, {0xFE6F, 0x745C},
    {0xFEAA, 0x74E9}, {0xFEDD, 0x7809},
};

// The web's Big5 index is Microsoft's code page 950 in the standard range and HKSCS beyond it
// (where code page 950 has only private-use stand-ins).
std::u32string big5_index(IndexLookup& cp950, IndexLookup& hkscs, int lead, int trail) {
  // The code, with the lead as its high byte, is the key of kBig5Extras; the binary search relies
  // on that table being sorted ascending.
  const std::uint16_t code = static_cast<std::uint16_t>((lead << 8) | trail);
  auto extra = std::lower_bound(std::begin(kBig5Extras), std::end(kBig5Extras), code,
                                [](const auto& entry, std::uint16_t c) { return entry.first < c; });
  if (extra != std::end(kBig5Extras) && extra->first == code) return std::u32string(1, extra->second);
  // Code page 950 is tried only for leads A1..F9, and only an answer outside the private-use area
  // is kept. Everything else goes to the HKSCS converter, whose empty answer becomes an error.
  if (lead >= 0xA1 && lead <= 0xF9) {
    auto cp = cp950({unsigned(lead), unsigned(trail)});
    if (cp.size() == 1 && !(cp[0] >= 0xE000 && cp[0] <= 0xF8FF)) return cp;
  }
  return hkscs({unsigned(lead), unsigned(trail)});
}

std::string decode_big5(std::string_view bytes) {
  // Both converters are opened, or found in the thread's cache, on each call.
  IndexLookup cp950("CP950");
  IndexLookup hkscs("BIG5-HKSCS");
  std::string out;
  ByteQueue q(bytes);
  int lead = 0;
  while (true) {
    int b = q.next();
    if (b < 0) {
      if (lead) append_utf8(out, kReplacement);
      break;
    }
    if (lead) {
      int l = lead;
      lead = 0;
      long pointer = -1;
      // The pointer is the lead's row times 157 plus the trail's place among 40..7E and A1..FE; A4
      // 40 gives 35 * 157 + 0 = 5495. Other trails leave it at -1. It serves only to spot invalid
      // trails and the four special codes below; the look-up itself uses the raw bytes.
      int offset = b < 0x7F ? 0x40 : 0x62;
      if (in_range(b, 0x40, 0x7E) || in_range(b, 0xA1, 0xFE)) pointer = (l - 0x81) * 157L + (b - offset);
      // Four codes stand for a letter with a combining mark: two characters.
      if (pointer == 1133) { append_all(out, U"\u00CA\u0304"); continue; }
      if (pointer == 1135) { append_all(out, U"\u00CA\u030C"); continue; }
      if (pointer == 1164) { append_all(out, U"\u00EA\u0304"); continue; }
      if (pointer == 1166) { append_all(out, U"\u00EA\u030C"); continue; }
      std::u32string cp;
      if (pointer >= 0) cp = big5_index(cp950, hkscs, l, b);
      if (cp.size() == 1) {
        append_utf8(out, cp[0]);
        continue;
      }
      if (is_ascii_byte(b)) q.prepend({b});
      append_utf8(out, kReplacement);
      continue;
    }
    // A lead of 0x80 or 0xFF is an error at once.
    if (is_ascii_byte(b)) out.push_back(static_cast<char>(b));
    else if (in_range(b, 0x81, 0xFE)) lead = b;
    else append_utf8(out, kReplacement);
  }
  return out;
}

// Three kinds of code: 8E plus A1..DF for half-width katakana, 8F plus two bytes looked up through
// the EUC-JP converter with the 8F kept in front, and two bytes A1..FE read through jis0208.
std::string decode_euc_jp(std::string_view bytes) {
  IndexLookup lookup("EUC-JP");
  IndexLookup cp932("CP932");
  std::string out;
  ByteQueue q(bytes);
  int lead = 0;
  bool jis0212 = false;
  while (true) {
    int b = q.next();
    if (b < 0) {
      if (lead) append_utf8(out, kReplacement);
      break;
    }
    // Example: 8E A1 gives U+FF61, and 8E DF gives U+FF9F.
    if (lead == 0x8E && in_range(b, 0xA1, 0xDF)) {
      lead = 0;
      append_utf8(out, 0xFF61 - 0xA1 + b);
      continue;
    }
    // After 8F, the next byte becomes the lead, and jis0212 marks that the code is to be looked up
    // with its 8F prefix.
    if (lead == 0x8F && in_range(b, 0xA1, 0xFE)) {
      jis0212 = true;
      lead = b;
      continue;
    }
    // An 8E or 8F lead that met a byte out of its range ends up here. It fails the A1..FE test on
    // l, so it is an error, and an ASCII byte is read again.
    if (lead) {
      int l = lead;
      lead = 0;
      std::u32string cp;
      if (in_range(l, 0xA1, 0xFE) && in_range(b, 0xA1, 0xFE))
        cp = jis0212 ? lookup({0x8Fu, unsigned(l), unsigned(b)}) : jis0208(cp932, (l - 0xA1) * 94L + b - 0xA1);
      jis0212 = false;
      if (cp.size() == 1) {
        append_utf8(out, cp[0]);
        continue;
      }
      if (is_ascii_byte(b)) q.prepend({b});
      append_utf8(out, kReplacement);
      continue;
    }
    if (is_ascii_byte(b)) out.push_back(static_cast<char>(b));
    else if (b == 0x8E || b == 0x8F || in_range(b, 0xA1, 0xFE)) lead = b;
    else append_utf8(out, kReplacement);
  }
  return out;
}

// A modal decoder: escape sequences switch between ASCII, a mode where 5C and 7E differ,
// half-width katakana and two-byte codes read through jis0208. state says where the next byte
// goes; output_state remembers the mode to return to when an escape proves invalid.
std::string decode_iso_2022_jp(std::string_view bytes) {
  IndexLookup cp932("CP932");
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  std::string out;
  ByteQueue q(bytes);
  State state = State::Ascii, output_state = State::Ascii;
  int lead = 0;
  // True right after a valid escape and cleared by any decoded byte, so two escapes with nothing
  // between them can be detected.
  bool output = false;
  auto error = [&] { append_utf8(out, kReplacement); };
  while (true) {
    int b = q.next();
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        if (b == 0x1B) {
          state = State::EscapeStart;
          continue;
        }
        // End of input in a mode with no byte pending ends the text without an error.
        if (b < 0) return out;
        output = false;
        if (state == State::Ascii) {
          // The shift bytes 0x0E and 0x0F, and every byte above 0x7F, are errors.
          if (b <= 0x7F && b != 0x0E && b != 0x0F) out.push_back(static_cast<char>(b));
          else error();
        } else if (state == State::Roman) {
          if (b == 0x5C) append_utf8(out, 0xA5);
          else if (b == 0x7E) append_utf8(out, 0x203E);
          else if (b <= 0x7F && b != 0x0E && b != 0x0F) out.push_back(static_cast<char>(b));
          else error();
        } else if (state == State::Katakana) {
          // Example: 0x21 gives U+FF61, and 0x5F gives U+FF9F.
          if (in_range(b, 0x21, 0x5F)) append_utf8(out, 0xFF61 - 0x21 + b);
          else error();
        } else {
          if (in_range(b, 0x21, 0x7E)) {
            lead = b;
            state = State::TrailByte;
          } else {
            error();
          }
        }
        continue;
      // An ESC in the middle of a two-byte code drops the lead as an error, and then the escape is
      // read.
      case State::TrailByte:
        if (b == 0x1B) {
          state = State::EscapeStart;
          error();
          continue;
        }
        state = State::LeadByte;
        if (in_range(b, 0x21, 0x7E)) {
          // Example: 30 21 gives pointer 15 * 94 + 0 = 1410.
          auto cp = jis0208(cp932, (lead - 0x21) * 94L + b - 0x21);
          if (cp.size() == 1) append_utf8(out, cp[0]);
          else error();
          continue;
        }
        // At end of input the -1 is handed back, so the next pass, now in LeadByte mode, reads it
        // and returns after this error.
        if (b < 0) q.prepend({b});
        error();
        continue;
      case State::EscapeStart:
        // 0x24 and 0x28 are the only bytes that can follow ESC. Any other byte is handed back, and
        // the ESC alone counts as the error.
        if (b == 0x24 || b == 0x28) {
          lead = b;
          state = State::Escape;
          continue;
        }
        q.prepend({b});
        output = false;
        state = output_state;
        error();
        continue;
      case State::Escape: {
        int l = lead;
        lead = 0;
        std::optional<State> next;
        // Valid sequences are 28 42, 28 4A, 28 49, and 24 40 or 24 42; the last two both select
        // two-byte mode.
        if (l == 0x28 && b == 0x42) next = State::Ascii;
        else if (l == 0x28 && b == 0x4A) next = State::Roman;
        else if (l == 0x28 && b == 0x49) next = State::Katakana;
        else if (l == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
        if (next) {
          state = output_state = *next;
          bool was_output = output;
          output = true;
          // Two escapes in a row with nothing between them are an error.
          if (was_output) error();
          continue;
        }
        // An unknown escape hands back both bytes that followed the ESC, so they are decoded as
        // text in the restored mode.
        q.prepend({l, b});
        output = false;
        state = output_state;
        error();
        continue;
      }
    }
  }
}

// Single bytes: ASCII and 0x80 stand for themselves, and A1..DF for half-width katakana. Leads
// 81..9F and E0..FC start a two-byte code.
std::string decode_shift_jis(std::string_view bytes) {
  IndexLookup lookup("CP932");
  std::string out;
  ByteQueue q(bytes);
  int lead = 0;
  while (true) {
    int b = q.next();
    if (b < 0) {
      if (lead) append_utf8(out, kReplacement);
      break;
    }
    if (lead) {
      int l = lead;
      lead = 0;
      long pointer = -1;
      // The offsets close the gaps: trails skip 0x7F, and leads skip A0..C0, so 9F and E0 get
      // neighbouring rows.
      int offset = b < 0x7F ? 0x40 : 0x41;
      int lead_offset = l < 0xA0 ? 0x81 : 0xC1;
      if (in_range(b, 0x40, 0x7E) || in_range(b, 0x80, 0xFC)) pointer = (l - lead_offset) * 188L + b - offset;
      // The user-defined area maps to private-use characters.
      if (pointer >= 8836 && pointer <= 10715) {
        // Example: F0 40 gives (0xF0 - 0xC1) * 188 = 8836, so U+E000; the last pointer, 10715,
        // gives U+E757.
        append_utf8(out, 0xE000 - 8836 + pointer);
        continue;
      }
      std::u32string cp;
      if (pointer >= 0) cp = lookup({unsigned(l), unsigned(b)});
      if (cp.size() == 1) {
        append_utf8(out, cp[0]);
        continue;
      }
      if (is_ascii_byte(b)) q.prepend({b});
      append_utf8(out, kReplacement);
      continue;
    }
    // 0x80 passes through as the code point U+0080, written as two bytes of UTF-8.
    if (is_ascii_byte(b) || b == 0x80) append_utf8(out, static_cast<char32_t>(b));
    else if (in_range(b, 0xA1, 0xDF)) append_utf8(out, 0xFF61 - 0xA1 + b);
    else if (in_range(b, 0x81, 0x9F) || in_range(b, 0xE0, 0xFC)) lead = b;
    else append_utf8(out, kReplacement);
  }
  return out;
}

std::string decode_euc_kr(std::string_view bytes) {
  // Trails 41..FE are looked up through the CP949 converter, which decides which of them stand for
  // a character.
  IndexLookup lookup("CP949");
  std::string out;
  ByteQueue q(bytes);
  int lead = 0;
  while (true) {
    int b = q.next();
    if (b < 0) {
      if (lead) append_utf8(out, kReplacement);
      break;
    }
    if (lead) {
      int l = lead;
      lead = 0;
      std::u32string cp;
      if (in_range(b, 0x41, 0xFE)) cp = lookup({unsigned(l), unsigned(b)});
      if (cp.size() == 1) {
        append_utf8(out, cp[0]);
        continue;
      }
      if (is_ascii_byte(b)) q.prepend({b});
      append_utf8(out, kReplacement);
      continue;
    }
    if (is_ascii_byte(b)) out.push_back(static_cast<char>(b));
    else if (in_range(b, 0x81, 0xFE)) lead = b;
    else append_utf8(out, kReplacement);
  }
  return out;
}

}  // namespace

// Every label once, in sorted order.
std::vector<std::string_view> known_labels() {
  std::vector<std::string_view> labels;
  for (const auto& [label, encoding] : label_index()) labels.push_back(label);
  return labels;
}

// Example: " UTF8\t" is trimmed and lowered to "utf8", which gives "utf-8". The returned view
// points into the static table, not into the argument.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  label = trim(label, is_ascii_whitespace);
  std::string lowered(label);
  for (char& c : lowered) c = ascii_lower(c);
  const auto& index = label_index();
  auto it = index.find(lowered);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> charset_parameter(std::string_view value) {
  // A header value with anything but tab and printable ASCII is not read as a text at all.
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  // The value must start with type/subtype, both non-empty tokens, or no charset is returned at
  // all. Whitespace is trimmed around the whole value and after the subtype only, so "text /html"
  // fails.
  std::string_view s = trim(value, is_http_whitespace);
  std::size_t pos = 0;
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = s.substr(0, slash);
  if (type.empty() || !all_token_chars(type)) return std::nullopt;
  pos = slash + 1;
  std::size_t semi = s.find(';', pos);
  std::string_view subtype = s.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
  while (!subtype.empty() && is_http_whitespace(subtype.back())) subtype.remove_suffix(1);
  if (subtype.empty() || !all_token_chars(subtype)) return std::nullopt;
  pos = semi == std::string_view::npos ? s.size() : semi;

  std::optional<std::string> charset;
  // Each pass starts on a ';' and reads one parameter.
  while (pos < s.size()) {
    ++pos;  // the ";"
    while (pos < s.size() && is_http_whitespace(s[pos])) ++pos;
    std::size_t name_start = pos;
    while (pos < s.size() && s[pos] != ';' && s[pos] != '=') ++pos;
    std::string name(s.substr(name_start, pos - name_start));
    for (char& c : name) c = ascii_lower(c);
    if (pos < s.size()) {
      // A name with no '=' is skipped; the loop's ++pos then steps over the ';'.
      if (s[pos] == ';') continue;
      ++pos;  // the "="
    }
    // A name whose '=' ends the value has nothing after it and is dropped.
    if (pos >= s.size()) break;
    std::string param_value;
    // In a quoted value, a backslash takes the next byte literally, a trailing backslash is kept,
    // and an unclosed quote takes the rest. Anything after the closing quote up to ';' is ignored:
    // charset="utf-8"x gives utf-8.
    if (s[pos] == '"') {
      ++pos;
      while (pos < s.size()) {
        char c = s[pos];
        if (c == '"') {
          ++pos;
          break;
        }
        if (c == '\\') {
          ++pos;
          if (pos >= s.size()) {
            param_value.push_back('\\');
            break;
          }
        }
        param_value.push_back(s[pos]);
        ++pos;
      }
      while (pos < s.size() && s[pos] != ';') ++pos;
    } else {
      std::size_t value_start = pos;
      while (pos < s.size() && s[pos] != ';') ++pos;
      std::string_view raw = s.substr(value_start, pos - value_start);
      while (!raw.empty() && is_http_whitespace(raw.back())) raw.remove_suffix(1);
      // An empty unquoted value is skipped, so a later charset can still count. Leading whitespace
      // stays in the value, and encoding_for_label trims it.
      if (raw.empty()) continue;
      param_value = std::string(raw);
    }
    bool value_ok = std::all_of(param_value.begin(), param_value.end(),
                                [](char c) { return is_quoted_string_char(static_cast<unsigned char>(c)); });
    // The first occurrence of a parameter wins.
    if (name == "charset" && !charset && !name.empty() && all_token_chars(name) && value_ok) charset = param_value;
  }
  // Empty when no well-formed charset parameter was found.
  return charset;
}

// encoding is expected to be a canonical name, as encoding_for_label returns. Any other name falls
// through to UTF-8.
std::string decode(std::string_view bytes, std::string_view encoding) {
  if (encoding == "utf-8") return decode_utf8(bytes);
  if (encoding == "utf-16le") return decode_utf16(bytes, false);
  if (encoding == "utf-16be") return decode_utf16(bytes, true);
  // The whole input becomes a single U+FFFD, and empty input gives empty text.
  if (encoding == "replacement") {
    std::string out;
    if (!bytes.empty()) append_utf8(out, kReplacement);
    return out;
  }
  if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
  if (encoding == "gbk" || encoding == "gb18030") return decode_gb18030(bytes);
  if (encoding == "big5") return decode_big5(bytes);
  if (encoding == "euc-jp") return decode_euc_jp(bytes);
  if (encoding == "iso-2022-jp") return decode_iso_2022_jp(bytes);
  if (encoding == "shift_jis") return decode_shift_jis(bytes);
  if (encoding == "euc-kr") return decode_euc_kr(bytes);
  if (const SingleByteTable* table = single_byte_table(encoding)) return decode_single_byte(bytes, *table);
  return decode_utf8(bytes);
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  // A byte-order mark outranks the header's charset and is removed before decoding. A missing,
  // malformed or unknown charset leaves UTF-8.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (content_type) {
    if (auto charset = charset_parameter(*content_type)) {
      if (auto encoding = encoding_for_label(*charset)) return decode(bytes, *encoding);
    }
  }
  return decode_utf8(bytes);
}

}  // namespace kestro::text
