// The East Asian decoders: GB18030 (and GBK), Big5, EUC-JP, ISO-2022-JP, Shift_JIS, EUC-KR.
#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "decoders.hpp"

namespace kestro::text {
namespace {

// ---- multi-byte -------------------------------------------------------------------------------
// The decoders below follow the standard's state machines (which bytes an error swallows and
// which it hands back); only the index look-ups of a complete, well-formed code go to the C
// library's converters.

class IndexLookup {
 public:
  // Converters are opened once per thread and charset: opening one costs far more than a look-up.
  explicit IndexLookup(const char* charset) {
    // The cache is per thread, because an iconv_t holds conversion state and cannot be shared
    // across threads. Entries are never closed and live as long as the thread.
    thread_local std::map<std::string, iconv_t> open;
    auto it = open.find(charset);
    // A failed iconv_open yields (iconv_t)-1, which is cached like any other result. Later
    // look-ups through it then answer empty at once instead of reopening.
    if (it == open.end()) it = open.emplace(charset, iconv_open("UTF-32LE", charset)).first;
    cd_ = it->second;
  }

  // The characters that exactly these bytes stand for; empty when they stand for none.
  std::u32string operator()(std::initializer_list<unsigned> code) {
    std::u32string result;
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return result;
    char in[8];
    std::size_t n = 0;
    for (unsigned b : code)
      in[n++] = static_cast<char>(b);
    char out[64];
    char* ip = in;
    char* op = out;
    std::size_t il = n, ol = sizeof out;
    // The shared converter is reset before each look-up, so shift state left by an earlier code
    // cannot change how these bytes read.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::size_t r = iconv(cd_, &ip, &il, &op, &ol);
    // An invalid or incomplete sequence, or bytes left unconsumed, gives an empty result; callers
    // treat that as "no character" and write U+FFFD.
    if (r == static_cast<std::size_t>(-1) || il != 0) return result;
    // Flush a stateful converter's pending output.
    if (iconv(cd_, nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1)) return result;
    // UTF-32LE produces four bytes per character, so 64 bytes of output leave room for up to 16
    // code points.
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
  explicit ByteQueue(std::string_view bytes) : bytes_(bytes) {}
  // The next byte, or -1 at the end (which may itself be handed back once).
  int next() {
    // Bytes that were handed back come first, in the order they were prepended, before reading
    // continues in the input.
    if (!pushed_.empty()) {
      int b = pushed_.front();
      pushed_.pop_front();
      return b;
    }
    // The cast through unsigned char keeps bytes 0x80..0xFF positive, so -1 stays unique as the
    // end-of-input marker.
    if (pos_ < bytes_.size()) return static_cast<unsigned char>(bytes_[pos_++]);
    return -1;
  }
  // Inserting the whole list at the front keeps its order: after prepend({a, b}), next() gives a,
  // then b, then whatever was queued before.
  void prepend(std::initializer_list<int> bytes) {
    pushed_.insert(pushed_.begin(), bytes.begin(), bytes.end());
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::deque<int> pushed_;
};

// Both bounds are inclusive.
bool in_range(int b, int lo, int hi) { return b >= lo && b <= hi; }

// The web's JIS X 0208 index is the one Shift_JIS reads, Microsoft's extensions included, so
// EUC-JP and ISO-2022-JP look their codes up through the Shift_JIS form of the same pointer.
// The user-defined rows have no entry in it.
std::u32string jis0208(IndexLookup& cp932, long pointer) {
  // Pointers are row * 94 + cell, so any value from 94 * 94 = 8836 up lies outside the index and
  // answers empty.
  if (pointer < 0 || pointer >= 94 * 94 || (pointer >= 8836 && pointer <= 10715)) return {};
  // Shift_JIS places 188 trails under each lead. Leads skip 0xA0..0xC0 and trails skip 0x7F:
  // pointer 0 gives 0x81 0x40, and pointer 63 gives trail 63 + 0x41 = 0x80.
  long lead = pointer / 188, trail = pointer % 188;
  unsigned lead_byte = static_cast<unsigned>(lead + (lead < 0x1F ? 0x81 : 0xC1));
  unsigned trail_byte = static_cast<unsigned>(trail + (trail < 0x3F ? 0x40 : 0x41));
  return cp932({lead_byte, trail_byte});
}
bool is_ascii_byte(int b) { return b >= 0 && b < 0x80; }

// Used for codes that stand for more than one character, such as the two-code-point Big5 entries.
void append_all(std::string& out, const std::u32string& cps) {
  for (char32_t cp : cps)
    append_utf8(out, cp);
}

// The two-byte codes where the C library's table follows a later edition of GB 18030 and the
// web's index does not: the ideographic space, and six characters the index keeps in the
// private-use area.
std::u32string gb18030_exception(int lead, int trail) {
  // Lead and trail are packed into one 16-bit key. An empty result sends the caller on to the C
  // library's converter.
  switch ((lead << 8) | trail) {
    case 0xA3A0:
      return U"\u3000";
    case 0xFE51:
      return U"\uE816";
    case 0xFE52:
      return U"\uE817";
    case 0xFE53:
      return U"\uE818";
    case 0xFE6C:
      return U"\uE831";
    case 0xFE76:
      return U"\uE83B";
    case 0xFE91:
      return U"\uE855";
    default:
      return {};
  }
}

// HKSCS compatibility codes that the C library's converter no longer maps and the web's Big5
// index maps onto their unified characters, and the one code (0xF9FE) where the index keeps
// the half-width form. Sorted by code.
constexpr std::pair<std::uint16_t, char32_t> kBig5Extras[] = {
    {0x8E69, 0x7BB8}, {0x8E6F, 0x7C06}, {0x8E7E, 0x7CCE}, {0x8EAB, 0x7DD2}, {0x8EB4, 0x7E1D},
    {0x8ECD, 0x8005}, {0x8ED0, 0x8028}, {0x8F57, 0x83C1}, {0x8F69, 0x84A8}, {0x8F6E, 0x840F},
    {0x8FCB, 0x89A6}, {0x8FCC, 0x89A9}, {0x8FFE, 0x8D77}, {0x906D, 0x90FD}, {0x907A, 0x92B9},
    {0x90DC, 0x975C}, {0x90F1, 0x97FF}, {0x91BF, 0x9F16}, {0x9244, 0x8503}, {0x92AF, 0x5159},
    {0x92B0, 0x515B}, {0x92B1, 0x515D}, {0x92B2, 0x515E}, {0x92C8, 0x936E}, {0x92D1, 0x7479},
    {0x9447, 0x6D67}, {0x94CA, 0x799B}, {0x95D9, 0x9097}, {0x9644, 0x975D}, {0x96ED, 0x701E},
    {0x96FC, 0x5B28}, {0x9B76, 0x7201}, {0x9B78, 0x77D7}, {0x9B7B, 0x7E87}, {0x9BC6, 0x99D6},
    {0x9BDE, 0x91D4}, {0x9BEC, 0x60DE}, {0x9BF6, 0x6FB6}, {0x9C42, 0x8F36}, {0x9C53, 0x4FBB},
    {0x9C62, 0x71DF}, {0x9C68, 0x9104}, {0x9C6B, 0x9DF0}, {0x9C77, 0x83CF}, {0x9CBC, 0x5C10},
    {0x9CBD, 0x79E3}, {0x9CD0, 0x5A67}, {0x9D57, 0x8F0B}, {0x9D5A, 0x7B51}, {0x9DC4, 0x62D0},
    {0x9EA9, 0x6062}, {0x9EEF, 0x75F9}, {0x9EFD, 0x6C4A}, {0x9F60, 0x9B2E}, {0x9F66, 0x9F17},
    {0x9FCB, 0x50ED}, {0x9FD8, 0x5F0C}, {0xA063, 0x880F}, {0xA077, 0x62CE}, {0xA0D5, 0x7468},
    {0xA0DF, 0x7162}, {0xA0E4, 0x7250}, {0xA3C0, 0x2400}, {0xA3C1, 0x2401}, {0xA3C2, 0x2402},
    {0xA3C3, 0x2403}, {0xA3C4, 0x2404}, {0xA3C5, 0x2405}, {0xA3C6, 0x2406}, {0xA3C6, 0x2406},
    {0xA3C7, 0x2407}, {0xA3C8, 0x2408}, {0xA3C8, 0x2408}, {0xA3C8, 0x2408}, {0xA3C9, 0x2409},
    {0xA3C9, 0x2409}, {0xA3CA, 0x240A}, {0xA3CB, 0x240B}, {0xA3CC, 0x240C}, {0xA3CD, 0x240D},
    {0xA3CE, 0x240E}, {0xA3CF, 0x240F}, {0xA3D0, 0x2410}, {0xA3D1, 0x2411}, {0xA3D2, 0x2412},
    {0xA3D3, 0x2413}, {0xA3D4, 0x2414}, {0xA3D5, 0x2415}, {0xA3D6, 0x2416}, {0xA3D7, 0x2417},
    {0xA3D8, 0x2418}, {0xA3D9, 0x2419}, {0xA3DA, 0x241A}, {0xA3DB, 0x241B}, {0xA3DC, 0x241C},
    {0xA3DD, 0x241D}, {0xA3DE, 0x241E}, {0xA3DF, 0x241F}, {0xA3E0, 0x2421}, {0xC6CF, 0x5EF4},
    {0xC6D3, 0x65E0}, {0xC6D5, 0x7676}, {0xC6D7, 0x96B6}, {0xC6DE, 0x3003}, {0xC6DF, 0x4EDD},
    {0xF9FE, 0xFFED}, {0xFA5F, 0x5029}, {0xFA66, 0x507D}, {0xFABD, 0x5305}, {0xFAC5, 0x5344},
    {0xFAD5, 0x537F}, {0xFB48, 0x5605}, {0xFBB8, 0x5A77}, {0xFBF3, 0x5E75}, {0xFBF9, 0x5ED0},
    {0xFC4F, 0x5F58}, {0xFC6C, 0x60A4}, {0xFCB9, 0x6490}, {0xFCE2, 0x6674}, {0xFCF1, 0x675E},
    {0xFDB7, 0x6C9C}, {0xFDB8, 0x6E1D}, {0xFDBB, 0x6E2F}, {0xFDF1, 0x716E}, {0xFE52, 0x732A},
    {0xFE6F, 0x745C}, {0xFEAA, 0x74E9}, {0xFEDD, 0x7809},
};

// The web's Big5 index is Microsoft's code page 950 in the standard range and HKSCS beyond it
// (where code page 950 has only private-use stand-ins).
std::u32string big5_index(IndexLookup& cp950, IndexLookup& hkscs, int lead, int trail) {
  // The lower_bound binary search relies on kBig5Extras being sorted by code. A table entry wins
  // over both converters.
  const std::uint16_t code = static_cast<std::uint16_t>((lead << 8) | trail);
  auto extra = std::lower_bound(std::begin(kBig5Extras), std::end(kBig5Extras), code,
                                [](const auto& entry, std::uint16_t c) { return entry.first < c; });
  if (extra != std::end(kBig5Extras) && extra->first == code) return std::u32string(1, extra->second);
  // Code page 950 is asked only for leads 0xA1..0xF9. A private-use answer is rejected, so those
  // codes and all other leads fall through to the HKSCS converter.
  if (lead >= 0xA1 && lead <= 0xF9) {
    auto cp = cp950({unsigned(lead), unsigned(trail)});
    if (cp.size() == 1 && !(cp[0] >= 0xE000 && cp[0] <= 0xF8FF)) return cp;
  }
  return hkscs({unsigned(lead), unsigned(trail)});
}

}  // namespace

// Parse state lives in first, second and third, with 0 meaning unset. Every byte stored there is
// non-zero (0x81..0xFE or 0x30..0x39), so the zero test is exact.
std::string decode_gb18030(std::string_view bytes) {
  IndexLookup lookup("GB18030");
  std::string out;
  ByteQueue q(bytes);
  int first = 0, second = 0, third = 0;
  while (true) {
    int b = q.next();
    // An unfinished sequence at the end gives a single U+FFFD, however many bytes it already had.
    if (b < 0) {
      if (first || second || third) append_utf8(out, kReplacement);
      break;
    }
    // With three bytes held, the fourth must be a digit. Otherwise second, third and the new byte
    // are handed back and read again, while first is dropped with one U+FFFD.
    if (third) {
      if (!in_range(b, 0x30, 0x39)) {
        q.prepend({second, third, b});
        first = second = third = 0;
        append_utf8(out, kReplacement);
        continue;
      }
      // Each place has its own base: 10 digits, then 126 bytes from 0x81, then 10 digits. Bytes
      // 0x81 0x30 0x81 0x30 give pointer 0, and 0x81 0x30 0x81 0x31 give 1.
      long pointer =
          (((static_cast<long>(first) - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + b - 0x30;
      std::u32string cp;
      // Four-byte codes stand for characters only in the two ranges the standard gives.
      if (pointer == 7457)
        cp = U"\uE7C7";
      else if (pointer <= 39419 || (pointer >= 189000 && pointer <= 1237575))
        cp = lookup({unsigned(first), unsigned(second), unsigned(third), unsigned(b)});
      // Reset before writing, so the next byte always starts a new sequence whether or not the
      // look-up found a character.
      first = second = third = 0;
      if (cp.size() == 1)
        append_utf8(out, cp[0]);
      else
        append_utf8(out, kReplacement);
      continue;
    }
    // The third byte must be 0x81..0xFE. Otherwise the digit and this byte are handed back and the
    // lead is dropped with one U+FFFD.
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
    // A digit after the lead starts a four-byte code; any other byte ends a two-byte code here.
    if (first) {
      if (in_range(b, 0x30, 0x39)) {
        second = b;
        continue;
      }
      int lead = first;
      first = 0;
      std::u32string cp;
      // Two-byte trails are 0x40..0x7E or 0x80..0xFE, so 0x7F is never looked up.
      if (in_range(b, 0x40, 0x7E) || in_range(b, 0x80, 0xFE)) {
        cp = gb18030_exception(lead, b);
        if (cp.empty()) cp = lookup({unsigned(lead), unsigned(b)});
      }
      if (cp.size() == 1) {
        append_utf8(out, cp[0]);
        continue;
      }
      // An ASCII trail is handed back so that it is still read as its own character after the
      // U+FFFD. Other bad trails are swallowed.
      if (is_ascii_byte(b)) q.prepend({b});
      append_utf8(out, kReplacement);
      continue;
    }
    // For single bytes, ASCII passes through, 0x80 gives U+20AC, 0x81..0xFE start a sequence, and
    // only 0xFF remains, which is an error.
    if (is_ascii_byte(b))
      out.push_back(static_cast<char>(b));
    else if (b == 0x80)
      append_utf8(out, 0x20AC);
    else if (in_range(b, 0x81, 0xFE))
      first = b;
    else
      append_utf8(out, kReplacement);
  }
  return out;
}

// Both converters are needed, because big5_index takes each code from code page 950 or from HKSCS.
std::string decode_big5(std::string_view bytes) {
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
      // Trails below 0x7F count from 0x40 and the rest from 0x62, so 0x7E (62) and 0xA1 (63) are
      // adjacent. Each lead holds 157 pointers: 0x82 0x40 gives 157.
      int offset = b < 0x7F ? 0x40 : 0x62;
      if (in_range(b, 0x40, 0x7E) || in_range(b, 0xA1, 0xFE)) pointer = (l - 0x81) * 157L + (b - offset);
      // Four codes stand for a letter with a combining mark: two characters.
      if (pointer == 1133) {
        append_all(out, U"\u00CA\u0304");
        continue;
      }
      if (pointer == 1135) {
        append_all(out, U"\u00CA\u030C");
        continue;
      }
      if (pointer == 1164) {
        append_all(out, U"\u00EA\u0304");
        continue;
      }
      if (pointer == 1166) {
        append_all(out, U"\u00EA\u030C");
        continue;
      }
      std::u32string cp;
      // A trail outside the two ranges leaves pointer at -1, so no look-up is made and the error
      // path below runs.
      if (pointer >= 0) cp = big5_index(cp950, hkscs, l, b);
      if (cp.size() == 1) {
        append_utf8(out, cp[0]);
        continue;
      }
      if (is_ascii_byte(b)) q.prepend({b});
      append_utf8(out, kReplacement);
      continue;
    }
    if (is_ascii_byte(b))
      out.push_back(static_cast<char>(b));
    else if (in_range(b, 0x81, 0xFE))
      lead = b;
    else
      append_utf8(out, kReplacement);
  }
  return out;
}

// Two-byte codes go through jis0208 on CP932. Three-byte codes starting with 0x8F are looked up
// whole through the EUC-JP converter.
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
    // 0x8E followed by 0xA1..0xDF is a half-width katakana: 0x8E 0xA1 gives U+FF61. Any other byte
    // after 0x8E falls to the lead path below and fails there.
    if (lead == 0x8E && in_range(b, 0xA1, 0xDF)) {
      lead = 0;
      append_utf8(out, 0xFF61 - 0xA1 + b);
      continue;
    }
    // After 0x8F, the second byte becomes the lead and the flag records that the next byte
    // completes a three-byte code.
    if (lead == 0x8F && in_range(b, 0xA1, 0xFE)) {
      jis0212 = true;
      lead = b;
      continue;
    }
    if (lead) {
      int l = lead;
      lead = 0;
      std::u32string cp;
      // Both bytes must lie in 0xA1..0xFE. For two-byte codes, 0xA1 0xA1 gives pointer 0, which
      // jis0208 turns into Shift_JIS 0x81 0x40.
      if (in_range(l, 0xA1, 0xFE) && in_range(b, 0xA1, 0xFE))
        cp =
            jis0212 ? lookup({0x8Fu, unsigned(l), unsigned(b)}) : jis0208(cp932, (l - 0xA1) * 94L + b - 0xA1);
      // The flag is cleared on success and on failure alike, so a bad three-byte code cannot
      // affect the next one.
      jis0212 = false;
      if (cp.size() == 1) {
        append_utf8(out, cp[0]);
        continue;
      }
      if (is_ascii_byte(b)) q.prepend({b});
      append_utf8(out, kReplacement);
      continue;
    }
    if (is_ascii_byte(b))
      out.push_back(static_cast<char>(b));
    else if (b == 0x8E || b == 0x8F || in_range(b, 0xA1, 0xFE))
      lead = b;
    else
      append_utf8(out, kReplacement);
  }
  return out;
}

// output_state is the mode an escape last chose, restored when an escape fails. output records
// that the last thing read was an escape with no character since.
std::string decode_iso_2022_jp(std::string_view bytes) {
  IndexLookup cp932("CP932");
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  std::string out;
  ByteQueue q(bytes);
  State state = State::Ascii, output_state = State::Ascii;
  int lead = 0;
  bool output = false;
  auto error = [&] { append_utf8(out, kReplacement); };
  while (true) {
    int b = q.next();
    // The end of input (-1) returns only from the four character modes. Escape and trail states
    // hand -1 back or pass it on, so it reaches one of those modes.
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        // An escape is honoured in every character mode, even when a two-byte code is expected
        // next.
        if (b == 0x1B) {
          state = State::EscapeStart;
          continue;
        }
        if (b < 0) return out;
        // Any non-escape byte clears output, so the next escape is not counted as back-to-back.
        output = false;
        if (state == State::Ascii) {
          // 0x0E and 0x0F are shift bytes, which this decoding refuses; bytes above 0x7F fail too.
          if (b <= 0x7F && b != 0x0E && b != 0x0F)
            out.push_back(static_cast<char>(b));
          else
            error();
        } else if (state == State::Roman) {
          // Roman differs from ASCII only at 0x5C, which gives U+00A5, and 0x7E, which gives
          // U+203E.
          if (b == 0x5C)
            append_utf8(out, 0xA5);
          else if (b == 0x7E)
            append_utf8(out, 0x203E);
          else if (b <= 0x7F && b != 0x0E && b != 0x0F)
            out.push_back(static_cast<char>(b));
          else
            error();
        } else if (state == State::Katakana) {
          // 0x21..0x5F maps onto U+FF61 upward: 0x21 gives U+FF61 and 0x5F gives U+FF9F.
          if (in_range(b, 0x21, 0x5F))
            append_utf8(out, 0xFF61 - 0x21 + b);
          else
            error();
        } else {
          if (in_range(b, 0x21, 0x7E)) {
            lead = b;
            state = State::TrailByte;
          } else {
            error();
          }
        }
        continue;
      // An escape in place of the trail byte reports an error for the lost lead and still starts
      // the escape.
      case State::TrailByte:
        if (b == 0x1B) {
          state = State::EscapeStart;
          error();
          continue;
        }
        // Back to LeadByte whatever happens, so a bad trail does not leave the decoder stuck
        // expecting one.
        state = State::LeadByte;
        if (in_range(b, 0x21, 0x7E)) {
          // The rows and cells count from 0x21 in steps of 94, so 0x21 0x21 gives pointer 0.
          auto cp = jis0208(cp932, (lead - 0x21) * 94L + b - 0x21);
          if (cp.size() == 1)
            append_utf8(out, cp[0]);
          else
            error();
          continue;
        }
        // The end marker is handed back so that LeadByte reads it again and returns. A
        // non-ASCII-range trail is swallowed with the error.
        if (b < 0) q.prepend({b});
        error();
        continue;
      case State::EscapeStart:
        // Only "$" and "(" can begin a recognised escape; the byte is kept to pair with the next
        // one.
        if (b == 0x24 || b == 0x28) {
          lead = b;
          state = State::Escape;
          continue;
        }
        // The byte after ESC is read again in the restored mode, while the ESC itself is lost with
        // one U+FFFD.
        q.prepend({b});
        output = false;
        state = output_state;
        error();
        continue;
      case State::Escape: {
        int l = lead;
        lead = 0;
        std::optional<State> next;
        // The accepted escapes are ESC ( B, ESC ( J, ESC ( I, and ESC $ @ or ESC $ B.
        if (l == 0x28 && b == 0x42)
          next = State::Ascii;
        else if (l == 0x28 && b == 0x4A)
          next = State::Roman;
        else if (l == 0x28 && b == 0x49)
          next = State::Katakana;
        else if (l == 0x24 && (b == 0x40 || b == 0x42))
          next = State::LeadByte;
        if (next) {
          state = output_state = *next;
          bool was_output = output;
          output = true;
          // Two escapes in a row with nothing between them are an error.
          if (was_output) error();
          continue;
        }
        // Both bytes after ESC are handed back in order to be read as text in the previous mode.
        q.prepend({l, b});
        output = false;
        state = output_state;
        error();
        continue;
      }
    }
  }
}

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
      // Trails skip 0x7F and leads skip 0xA0..0xC0, as jis0208 assumes. 0x81 0x40 gives 0, and
      // 0xE0 0x40 gives 31 * 188 = 5828.
      int offset = b < 0x7F ? 0x40 : 0x41;
      int lead_offset = l < 0xA0 ? 0x81 : 0xC1;
      if (in_range(b, 0x40, 0x7E) || in_range(b, 0x80, 0xFC)) pointer = (l - lead_offset) * 188L + b - offset;
      // The user-defined area maps to private-use characters.
      if (pointer >= 8836 && pointer <= 10715) {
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
    // ASCII and 0x80 pass through as the same code point, so 0x80 becomes the two UTF-8 bytes of
    // U+0080.
    if (is_ascii_byte(b) || b == 0x80)
      append_utf8(out, static_cast<char32_t>(b));
    else if (in_range(b, 0xA1, 0xDF))
      append_utf8(out, 0xFF61 - 0xA1 + b);
    else if (in_range(b, 0x81, 0x9F) || in_range(b, 0xE0, 0xFC))
      lead = b;
    else
      append_utf8(out, kReplacement);
  }
  return out;
}

std::string decode_euc_kr(std::string_view bytes) {
  // EUC-KR is read through the CP949 converter, so its extended leads and trails down to 0x41 are
  // decoded too.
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
      // A trail below 0x41 or equal to 0xFF is never looked up, so it takes the error path. An
      // ASCII one is handed back.
      if (in_range(b, 0x41, 0xFE)) cp = lookup({unsigned(l), unsigned(b)});
      if (cp.size() == 1) {
        append_utf8(out, cp[0]);
        continue;
      }
      if (is_ascii_byte(b)) q.prepend({b});
      append_utf8(out, kReplacement);
      continue;
    }
    if (is_ascii_byte(b))
      out.push_back(static_cast<char>(b));
    else if (in_range(b, 0x81, 0xFE))
      lead = b;
    else
      append_utf8(out, kReplacement);
  }
  return out;
}

}  // namespace kestro::text
