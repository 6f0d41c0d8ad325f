/*
 * Parses a URL string, alone or against a base Url, into a Url, and serialises it back. parse()
 * cleans the input and runs one character-driven state machine. States hand over control by
 * setting state and stepping the position back so the next state rereads the same character.
 * Authority, Host and Port fill the userinfo, host and port; Path builds segments and resolves dot
 * segments; Query and Fragment collect the rest with percent-encoding. A scheme other than http,
 * https, ws, wss or ftp ends the parse at once, giving a Url that holds just the scheme with
 * parsed false.
 */
#include "webtext/url.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace kestro::url {
namespace {

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character already accepted by is_hex; the letters a to f in either case give 10 to 15.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

// The schemes with a default port are the special ones, so is_special() is derived from this
// table. The Port state also drops a port equal to the default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

// Every set encodes control characters, DEL and every byte beyond ASCII. Each case then lists the
// printable characters encoded in that part of the URL.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and everything beyond ASCII
  switch (set) {
    case EncodeSet::Fragment:
      return std::strchr(" \"<>`", c) != nullptr;
    case EncodeSet::Query:
      return std::strchr(" \"#<>", c) != nullptr;
    case EncodeSet::SpecialQuery:
      return std::strchr(" \"#<>'", c) != nullptr;
    case EncodeSet::Path:
      return std::strchr(" \"#<>?`{}", c) != nullptr;
    case EncodeSet::Userinfo:
      return std::strchr(" \"#<>?`{}/:;=@[\\]^|", c) != nullptr;
  }
  return false;
}

// The input is UTF-8 throughout, so encoding it byte by byte is encoding it code point by code
// point.
void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
  // Upper-case hex digits: byte 0xC3 becomes "%C3" and a space becomes "%20".
  static const char* hex = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Rejects truncated sequences, stray continuation bytes, overlong forms, surrogates and code
// points above U+10FFFF.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length. 0 marks a continuation byte or a
    // byte from F8 up; neither may start a sequence. Lead bytes F5 to F7 pass here and are caught
    // by the upper bound below.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// Turns each "%" followed by two hex digits into one byte. Everything else is copied unchanged,
// including a "%" not followed by two hex digits.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Accepts "." or its encoded form "%2e", with the e in either case.
bool is_single_dot(std::string_view s) {
  if (s == ".") return true;
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e';
}

// Accepts ".." written with any mix of literal and encoded dots, in any case, such as ".%2E".
bool is_double_dot(std::string_view s) {
  std::string l;
  for (char c : s)
    l.push_back(lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// ---- hosts ------------------------------------------------------------------------------------

// An IPv4 part: decimal, "0x" hexadecimal or "0" octal. Nothing when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A "0x" or "0X" prefix means hexadecimal. Any other leading zero in a part of two or more
  // characters means octal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x", or a run of zeros, counts as zero.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    // Anything this large fails later anyway; keep it from wrapping.
    value = value > (1ull << 40) ? value : value * radix + d;
  }
  return value;
}

// Always returns at least one part. A leading, trailing or doubled dot gives an empty part, so
// "a..b." splits into a, empty, b, empty.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host is read as IPv4. The last label must be all decimal digits or parse as an
// IPv4 number; one trailing empty part from a final dot is ignored. "example.com" does not
// qualify; "a.1" and "0x7f" do.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i)
    limit *= 256;
  // With four parts the last must be below 256; with one part it must be below 2^32.
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t factor = 1;
    // Part i is scaled by 256 to the power 3 - i, so it fills byte i, counting from the most
    // significant byte.
    for (std::size_t k = 0; k < 3 - i; ++k)
      factor *= 256;
    address += numbers[i] * factor;
  }
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Reads up to eight 16-bit pieces, with at most one "::" and an optional dotted IPv4 tail in the
// last two pieces. It then writes lower-case hex, compressing the longest zero run. For "::1",
// compress becomes 1, the 1 lands in piece 1 and is moved to piece 7, and the output is "[::1]".
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  // A leading colon must be part of "::"; a single colon fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // compress records the piece index where the run of zeros is to be inserted.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // A piece takes at most four hex digits. A fifth digit stays unread and then fails as an
    // unexpected character.
    while (length < 4 && at(p) != -1 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A dot means the digits just read began an IPv4 tail; the position steps back over them to
    // reread them as decimal.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The tail needs two free pieces, so it may start no later than piece 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          // A number may not continue after a leading zero, so "01" fails.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two dotted numbers fill one piece, high byte first. The piece index advances after the
        // second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the very end of the input fails.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces read after "::" to the end of the address, last piece first, leaving zeros
  // between. For "1::2", compress is 2, the 2 sits in piece 2 and is swapped into piece 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // At index 0 this writes "::". Elsewhere the colon after the previous piece is already
      // written, so one more colon makes "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // %x writes lower-case hex without leading zeros, so 0x00ab becomes "ab".
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  // Only ASCII names: their mapping is lower-casing. Names beyond ASCII would need the
  // international mapping tables, which the service's loopback traffic never needs.
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  for (char c : domain)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// ---- the parser -------------------------------------------------------------------------------

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Relative,
  RelativeSlash,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  Query,
  Fragment,
};

// Drops the last path segment. An empty path stays empty, so ".." at the root has no effect.
void shorten(Url& url) {
  if (!url.path.empty()) url.path.pop_back();
}

}  // namespace

// With parsed false only the scheme and ":" are written, so "mailto:x" serialises as "mailto:".
std::string Url::href_without_fragment() const {
  std::string out = scheme + ":";
  if (!parsed) return out;
  out += "//";
  // Userinfo appears only when one of its two parts is non-empty, and the ":" appears only with a
  // password, so "u:@h" prints as "u@h".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path_and_query();
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

// Each segment gets a leading "/". An empty path still prints "/", and a present but empty query
// prints a bare "?".
std::string Url::path_and_query() const {
  std::string out;
  for (const auto& segment : path)
    out += "/" + segment;
  if (path.empty()) out += "/";
  if (query) out += "?" + *query;
  return out;
}

// Returns the stored port, else the scheme's default, else 0.
std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme).value_or(0); }

std::optional<Url> parse(std::string_view raw, const Url* base) {
  if (!valid_utf8(raw)) return std::nullopt;
  // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
    raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
    raw.remove_suffix(1);
  std::string input;
  // Tabs and newlines anywhere inside are dropped, so a newline splitting "ht" and "tp" still
  // reads as "http".
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  // at_sign_seen marks a second "@" in the authority. inside_brackets keeps IPv6 colons from
  // starting a port. password_token_seen marks the first colon of the userinfo.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = input.size();
  // Returns -1 past either end, so -1 stands for the end of the input.
  auto at = [&](long i) -> int {
    return i >= 0 && i < static_cast<long>(n) ? static_cast<unsigned char>(input[i]) : -1;
  };
  auto remaining_starts_with = [&](long i, char c) { return at(i + 1) == c; };
  std::uint32_t port_value = 0;

  // Each turn reads one character. A state that steps p back makes the next state read the same
  // character, which passes control without consuming input.
  for (long p = 0;; ++p) {
    const int c = at(p);  // -1 is the end of the input
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Stepping back lets NoScheme see this same first character.
          --p;
        }
        break;
      case State::Scheme:
        if (c != -1 && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          // The rest of the input is never read, so the Url carries only its scheme.
          if (!is_special(url.scheme)) {
            url.parsed = false;
            return url;
          }
          // With the same special scheme as the base, "http:foo" against an http base resolves
          // like "foo".
          if (base && base->parsed && base->scheme == url.scheme)
            state = State::SpecialRelativeOrAuthority;
          else
            state = State::SpecialAuthoritySlashes;
        } else {
          buffer.clear();
          state = State::NoScheme;
          // Set to -1 so the loop's increment lands on 0 and the input is reread as having no
          // scheme; "a/b" takes this path.
          p = -1;  // start over from the first character
        }
        break;
      case State::NoScheme:
        // Input without a scheme is relative and needs a parsed base.
        if (!base || !base->parsed) return std::nullopt;
        state = State::Relative;
        --p;
        break;
      case State::SpecialRelativeOrAuthority:
        // "//" starts a new authority; anything else is a reference relative to the base.
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        // A special scheme always gets an authority, even with one slash or none, so "http:/h" and
        // "http:h" both find the host h.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/'))
          ++p;
        else
          --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Relative:
        // Without a leading slash the base's authority, path and query are copied. "?" then
        // replaces the query, and "#" keeps it and starts a fragment. Any other character drops
        // the last segment and the query, and continues the path. At the end of input the result
        // is the base without its fragment.
        url.scheme = base->scheme;
        if (c == '/' || c == '\\') {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != -1) {
            url.query.reset();
            shorten(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (c == '/' || c == '\\') {
          // A second slash starts a new authority. Otherwise the base's authority is kept and the
          // path restarts from the root.
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        // Everything before "@" is userinfo. A second "@" is encoded into it: "a@b@h" gives
        // username "a%40b".
        if (c == '@') {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon splits username from password; later colons are encoded into
            // the password as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Host:
        // Colons inside brackets belong to an IPv6 address; any other colon ends the host and
        // starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer);
          if (!host) return std::nullopt;
          url.host = *host;
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || c == '\\') {
          // Stepping back lets PathStart see the delimiter. A host may not be empty.
          --p;
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer);
          if (!host) return std::nullopt;
          url.host = *host;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
          // Fails as soon as the value passes 65535, so the 32-bit sum never grows far enough to
          // wrap.
          port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
          if (port_value > 65535) return std::nullopt;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || c == '\\') {
          // An empty port, as in "h:/", leaves the port unset, and a port equal to the default is
          // cleared.
          if (!buffer.empty()) {
            if (default_port(url.scheme) == port_value)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port_value);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::PathStart:
        state = State::Path;
        // Consumes one leading slash or backslash.
        if (c != '/' && c != '\\') --p;
        break;
      case State::Path:
        // At the end of a segment, ".." drops the last one, and "." is skipped. At the very end of
        // the path either one adds an empty segment, so "/a/b/.." prints as "/a/". Any other text
        // becomes a new segment; backslash counts as a slash.
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          bool slash = c == '/' || c == '\\';
          if (is_double_dot(buffer)) {
            shorten(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // Characters are encoded as they are read, so the dot tests above see "%2e" forms and
          // not raw dots.
          percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      case State::Query:
        if (c == '#' || c == -1) {
          // The query is encoded only when it ends. SpecialQuery also encodes the apostrophe, as
          // "%27".
          for (char b : buffer)
            percent_encode(*url.query, static_cast<unsigned char>(b), EncodeSet::SpecialQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Fragment:
        // Everything up to the end belongs to the fragment, including further "#" characters,
        // which pass unencoded.
        if (c != -1) percent_encode(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // A state that read the end without stepping back ends the parse.
    if (p == static_cast<long>(n)) break;
  }
  // A Url with parsed false is returned as it is, without the host check.
  if (!url.parsed) return url;
  // A parse that ends with no host is rejected.
  if (url.host.empty()) return std::nullopt;
  return url;
}

}  // namespace kestro::url
