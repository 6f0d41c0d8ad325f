/*
 * Parses MAJOR.MINOR.PATCH versions with an optional -pre-release and +build part. The build is
 * split off at the first '+' before the pre-release is looked for, so a hyphen inside the build
 * stays in the build: "1.2.3-rc.1+b-5" gives pre "rc.1" and build "b-5".
 */
#include <charconv>

#include "desk/definition.hpp"

namespace desk {
namespace {

bool parse_number(std::string_view part, std::uint64_t& out) {
  if (part.empty()) return false;
  // "0" is allowed, but "01" is rejected.
  if (part.size() > 1 && part[0] == '0') return false;  // no leading zeros
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  // Rejects trailing text such as "1x" and values too large for 64 bits.
  return ec == std::errc() && p == part.data() + part.size();
}

// Each dot-separated identifier must be non-empty and use only letters, digits and '-', so
// "alpha..1" and a trailing dot fail.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Expected<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build))
      return make_error("invalid build metadata in version " + std::string(text));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return make_error("invalid pre-release in version " + std::string(text));
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      !parse_number(core.substr(0, d1), v.major) ||
      !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) || !parse_number(core.substr(d2 + 1), v.patch))
    return make_error("invalid version " + std::string(text));
  return v;
}

}  // namespace desk
