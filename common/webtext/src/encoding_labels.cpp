// The encoding labels, the charset of a media type, and the choice of decoder for a body.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "decoders.hpp"
#include "webtext/encoding.hpp"

namespace kestro::text {
namespace {

// ---- labels -------------------------------------------------------------------------------------

struct LabelGroup {
  // Canonical encoding name. decode() and single_byte_table() match against it, and every entry in
  // labels resolves to it.
  std::string_view encoding;
  // Lower-case labels accepted for the encoding. The list includes the canonical name itself, so
  // looking up the name maps it to itself.
  std::vector<std::string_view> labels;
};

// Built once, on the first call, as a function-local static. label_index() and, through it,
// known_labels() read their labels from these groups alone.
const std::vector<LabelGroup>& label_groups() {
  static const std::vector<LabelGroup> groups = {
      {"utf-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"ibm866", {"866", "cp866", "csibm866", "ibm866"}},
      {"iso-8859-2",
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987",
        "l2", "latin2"}},
      {"iso-8859-3",
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988",
        "l3", "latin3"}},
      {"iso-8859-4",
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988",
        "l4", "latin4"}},
      {"iso-8859-5",
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
        "iso_8859-5:1988"}},
      {"iso-8859-6",
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
        "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
        "iso_8859-6:1987"}},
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
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
        "x-gbk"}},
      {"gb18030", {"gb18030"}},
      {"big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"euc-jp", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"iso-2022-jp", {"csiso2022jp", "iso-2022-jp"}},
      {"shift_jis",
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"euc-kr",
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
        "ksc5601", "ksc_5601", "windows-949"}},
      {"replacement",
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"utf-16be", {"unicodefffe", "utf-16be"}},
      {"utf-16le", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", {"x-user-defined"}},
  };
  return groups;
}

// Inverts label_groups() into a map from label to encoding, built once on first use. Keys and
// values are views of string literals, which last for the whole program, so the views that
// encoding_for_label() hands out stay valid. If a label appeared in two groups, emplace would keep
// the first mapping and drop the later one.
const std::map<std::string_view, std::string_view>& label_index() {
  static const std::map<std::string_view, std::string_view> index = [] {
    std::map<std::string_view, std::string_view> m;
    for (const auto& group : label_groups())
      for (auto label : group.labels)
        m.emplace(label, group.encoding);
    return m;
  }();
  return index;
}

// Includes form feed, unlike is_http_whitespace. Encoding labels are trimmed with this set and
// header values with the other.
bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_http_whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Only A to Z change. Bytes above 0x7F pass through untouched, so the result never depends on the
// locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Strips characters from both ends with the given predicate and returns a narrower view of the
// same characters. An input made only of such characters becomes empty.
std::string_view trim(std::string_view s, bool (*space)(char)) {
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

// ---- MIME types -------------------------------------------------------------------------------

bool is_token_char(unsigned char c) {
  // Letters and digits always count as token characters; the punctuation list below supplies the
  // rest.
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // When searching for 0, strchr finds the string's own terminator, so the c != 0 test keeps the
  // zero byte from counting as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Returns true for an empty view, so callers that need a token check for emptiness themselves.
bool all_token_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Tab, space and visible ASCII pass, and so does every byte from 0x80 up. Only the other control
// characters and DEL fail.
bool is_quoted_string_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

// Labels come out in the map's sorted byte order, not grouped by encoding.
std::vector<std::string_view> known_labels() {
  std::vector<std::string_view> labels;
  for (const auto& [label, encoding] : label_index())
    labels.push_back(label);
  return labels;
}

// Trims ASCII whitespace, lower-cases ASCII letters on a copy and looks the result up. For
// example, " Latin1 " becomes "latin1" and yields "windows-1252". An unknown or empty label gives
// nothing.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  label = trim(label, is_ascii_whitespace);
  std::string lowered(label);
  for (char& c : lowered)
    c = ascii_lower(c);
  const auto& index = label_index();
  auto it = index.find(lowered);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// Reads the charset parameter of a media type such as text/html; charset="utf-8". The type and
// subtype must be non-empty tokens, or nothing is returned even if a charset follows. Parameters
// are then read one per ";": a name without "=" is skipped, and so is an empty unquoted value. The
// first charset whose name and value pass the checks is kept, so
// "text/plain;charset=;charset=latin1" gives "latin1".
std::optional<std::string> charset_parameter(std::string_view value) {
  // A header value with anything but tab and printable ASCII is not read as a text at all.
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  // Only the whole value is trimmed, not the type on its own. So "text /plain" fails, because the
  // token check sees "text ".
  std::string_view s = trim(value, is_http_whitespace);
  std::size_t pos = 0;
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = s.substr(0, slash);
  if (type.empty() || !all_token_chars(type)) return std::nullopt;
  pos = slash + 1;
  std::size_t semi = s.find(';', pos);
  // The subtype runs to the first ";" or to the end; its trailing whitespace is dropped just
  // below.
  std::string_view subtype =
      s.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
  while (!subtype.empty() && is_http_whitespace(subtype.back()))
    subtype.remove_suffix(1);
  if (subtype.empty() || !all_token_chars(subtype)) return std::nullopt;
  // pos now rests on the ";" that opens the first parameter, or at the end if there are none. Each
  // loop turn starts by stepping over that ";".
  pos = semi == std::string_view::npos ? s.size() : semi;

  std::optional<std::string> charset;
  while (pos < s.size()) {
    ++pos;  // the ";"
    while (pos < s.size() && is_http_whitespace(s[pos]))
      ++pos;
    std::size_t name_start = pos;
    // The name runs up to "=" or ";". Leading whitespace was skipped, but trailing whitespace
    // stays in the name, so "charset =x" never matches "charset".
    while (pos < s.size() && s[pos] != ';' && s[pos] != '=')
      ++pos;
    std::string name(s.substr(name_start, pos - name_start));
    for (char& c : name)
      c = ascii_lower(c);
    if (pos < s.size()) {
      // A name with no value, as in "a;charset=x", is dropped, and the next turn starts from this
      // ";".
      if (s[pos] == ';') continue;
      ++pos;  // the "="
    }
    // Nothing follows the "=", or the name ran to the end: there is no value to read.
    if (pos >= s.size()) break;
    std::string param_value;
    // Quoted value: a backslash takes the next character literally, and the value ends at the next
    // unescaped quote. An unclosed quote runs to the end of the input. A backslash before a quote
    // keeps that quote inside the value.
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
          // A backslash as the very last character is kept as itself.
          if (pos >= s.size()) {
            param_value.push_back('\\');
            break;
          }
        }
        param_value.push_back(s[pos]);
        ++pos;
      }
      // Whatever follows the closing quote, up to the next ";", is ignored, so a quoted utf-8
      // followed by stray letters still yields utf-8.
      while (pos < s.size() && s[pos] != ';')
        ++pos;
    } else {
      std::size_t value_start = pos;
      while (pos < s.size() && s[pos] != ';')
        ++pos;
      std::string_view raw = s.substr(value_start, pos - value_start);
      // Unquoted values lose trailing HTTP whitespace only. Whitespace right after the "=" stays
      // and is trimmed later by encoding_for_label().
      while (!raw.empty() && is_http_whitespace(raw.back()))
        raw.remove_suffix(1);
      // An empty value leaves charset unset, so a later charset parameter can still supply it.
      if (raw.empty()) continue;
      param_value = std::string(raw);
    }
    // Checked after unquoting, so escaped characters must also be tab, or space and above, and not
    // DEL.
    bool value_ok = std::all_of(param_value.begin(), param_value.end(),
                                [](char c) { return is_quoted_string_char(static_cast<unsigned char>(c)); });
    // The first occurrence of a parameter wins.
    if (name == "charset" && !charset && !name.empty() && all_token_chars(name) && value_ok)
      charset = param_value;
  }
  // Empty when no parameter named charset passed every check.
  return charset;
}

// Picks a decoder from the canonical names that encoding_for_label() returns. gbk and gb18030
// share one decoder. The remaining single-byte encodings, iso-8859-8-i among them, are found by
// name in the generated tables. A name that matches nothing is decoded as UTF-8.
std::string decode(std::string_view bytes, std::string_view encoding) {
  if (encoding == "utf-8") return decode_utf8(bytes);
  if (encoding == "utf-16le") return decode_utf16(bytes, false);
  if (encoding == "utf-16be") return decode_utf16(bytes, true);
  // The replacement encoding turns any non-empty input into exactly one U+FFFD, and empty input
  // into an empty string.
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

// A byte order mark decides first, is removed and overrides the media type: a body starting with
// the UTF-8 mark under charset=latin1 is still read as UTF-8. Without a mark, a recognised charset
// label picks the decoder. A missing media type, a missing charset or an unknown label falls back
// to UTF-8.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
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

// Returns a view of the caller's bytes without decoding, but only when decode_body() would take
// its UTF-8 path and the text is already valid UTF-8. Otherwise it returns nothing and the caller
// must decode. The view owns nothing, so it lives only as long as bytes.
std::optional<std::string_view> body_as_is(std::string_view bytes,
                                           std::optional<std::string_view> content_type) {
  std::string_view text = bytes;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    // Only the UTF-8 mark is cut from the view; the rest must still pass is_utf8.
    text.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    // A UTF-16 mark sends decode_body to the UTF-16 decoder, so no view of the raw bytes can stand
    // for the text.
    return std::nullopt;
  } else if (content_type) {
    if (auto charset = charset_parameter(*content_type)) {
      // A charset naming utf-8, or a label that is not recognised, keeps the UTF-8 path as in
      // decode_body. Any other known encoding needs real decoding.
      if (auto encoding = encoding_for_label(*charset); encoding && *encoding != "utf-8") return std::nullopt;
    }
  }
  // decode_utf8 would rewrite invalid sequences with U+FFFD, so only fully valid text can be
  // returned as it is.
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace kestro::text
