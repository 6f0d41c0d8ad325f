/*
 * Turns table names into distinct CSV file names. safe_file_name replaces the bytes that are
 * unsafe in a file name. file_for cuts that result to 100 bytes on a UTF-8 boundary, then adds "~"
 * and an FNV-1a hash of the raw name unless the name was already safe and free. It appends _2, _3
 * and so on while the lower-cased name is in used_, and records the chosen name there.
 */
#include "backup/csv/file_names.hpp"

#include <cctype>
#include <cstdint>

namespace kestro::service {
namespace {

constexpr std::size_t kMaxNameBytes = 100;  // leaves room for the suffix within 255 bytes

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hash_hex(const std::string& s) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  static const char* digits = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, h >>= 4)
    out[i] = digits[h & 0xf];
  return out;
}

// Cuts at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  // Steps back over continuation bytes (10xxxxxx) so the cut lands at the start of a character;
  // s[end] exists because s is longer than limit.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
    --end;
  return s.substr(0, end);
}

}  // namespace

std::string safe_file_name(const std::string& s, const std::string& fallback) {
  std::string out;
  for (unsigned char c : s) {
    const bool ok = std::isalnum(c) || c >= 0x80 || c == ' ' || c == '.' || c == '_' || c == '-';
    out += ok ? static_cast<char>(c) : '_';
  }
  while (!out.empty() && (out.front() == '.' || out.front() == ' '))
    out.erase(out.begin());
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out.empty() ? fallback : out;
}

std::string CsvFileNames::file_for(const std::string& table) {
  const std::string safe = cut_utf8(safe_file_name(table, "table"), kMaxNameBytes);
  std::string stem = safe + "~" + hash_hex(table);
  // The lookup is lower-cased, so "ORDERS" after "orders" gets the hash form.
  if (safe == table && !used_.count(lower(safe + ".csv"))) stem = safe;
  std::string file = stem + ".csv";
  for (int k = 2; used_.count(lower(file)); ++k)
    file = stem + "_" + std::to_string(k) + ".csv";
  used_.insert(lower(file));
  return file;
}

}  // namespace kestro::service
