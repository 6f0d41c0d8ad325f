#include "csv_manifest.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "util.hpp"

namespace kestro::service {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;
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

CsvWriter::CsvWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize + 4096); }

void CsvWriter::put(std::string_view s) {
  buffer_.append(s.data(), s.size());
  if (buffer_.size() >= kBufferSize) flush();
}

void CsvWriter::separator() {
  if (row_started_) buffer_.push_back(',');
  row_started_ = true;
}

void CsvWriter::header(const std::vector<std::string>& names) {
  for (const auto& n : names)
    text(n);
  end_row();
}

void CsvWriter::null_value() { separator(); }

void CsvWriter::integer(long long value) {
  separator();
  char number[32];
  auto r = std::to_chars(number, number + sizeof number, value);
  put(std::string_view(number, static_cast<std::size_t>(r.ptr - number)));
}

void CsvWriter::real(double value) {
  separator();
  if (std::isinf(value)) {
    put(value > 0 ? "Inf" : "-Inf");
    return;
  }
  if (std::isnan(value)) return;  // no database here stores one; written as NULL
  char number[64];
  auto r = std::to_chars(number, number + sizeof number, value);
  std::string_view written(number, static_cast<std::size_t>(r.ptr - number));
  put(written);
  // "1" would read back as an integer.
  if (written.find_first_of(".e") == std::string_view::npos) put(".0");
}

void CsvWriter::decimal(std::string_view digits) {
  separator();
  put(digits);
}

void CsvWriter::text(std::string_view s) {
  separator();
  buffer_.push_back('"');
  std::size_t start = 0;
  for (std::size_t at = s.find('"'); at != std::string_view::npos; at = s.find('"', start)) {
    put(s.substr(start, at + 1 - start));
    buffer_.push_back('"');
    start = at + 1;
  }
  put(s.substr(start));
  buffer_.push_back('"');
}

void CsvWriter::blob(std::string_view bytes) {
  separator();
  put(kBlobPrefix);
  put(base64_encode(bytes));
}

void CsvWriter::row(std::string_view cells) {
  put(cells);
  end_row();
}

void CsvWriter::end_row() {
  put("\r\n");
  row_started_ = false;
}

void CsvWriter::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot write the backup file: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void CsvWriter::finish() {
  flush();
  // On disk before the run renames anything to its final name.
  if (::fsync(fd_) != 0) {
    throw std::runtime_error(std::string("cannot write the backup file: ") + std::strerror(errno));
  }
}

std::string CsvFileNames::file_for(const std::string& table) {
  const std::string safe = cut_utf8(safe_file_name(table, "table"), kMaxNameBytes);
  std::string stem = safe + "~" + hash_hex(table);
  if (safe == table && !used_.count(lower(safe + ".csv"))) stem = safe;
  std::string file = stem + ".csv";
  for (int k = 2; used_.count(lower(file)); ++k)
    file = stem + "_" + std::to_string(k) + ".csv";
  used_.insert(lower(file));
  return file;
}

nlohmann::ordered_json csv_manifest(const std::string& engine, const std::string& database, bool has_schema,
                                    const std::vector<CsvFile>& files) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["format"] = "kestro-csv";
  m["version"] = 1;
  m["engine"] = engine;
  m["database"] = database;
  m["schema"] = has_schema ? nlohmann::ordered_json(kSchemaFile) : nlohmann::ordered_json(nullptr);
  m["csv"] = {
      {"encoding", "UTF-8"}, {"separator", ","}, {"quote", "\""}, {"lineEnd", "\r\n"}, {"header", true}};
  m["values"] = {{"null", "an empty field without quotes"},
                 {"text", "always in double quotes, a quote inside doubled; the empty text is \"\""},
                 {"integer", "decimal digits with an optional leading '-', no quotes"},
                 {"real",
                  "the shortest decimal that reads back as the same double, with a '.' or an "
                  "exponent, no quotes; infinities are Inf and -Inf"},
                 {"decimal", "an exact number as the database gives it, no quotes"},
                 {"blob", std::string("\"") + kBlobPrefix +
                              "\" and the standard base64 of the bytes with padding, no quotes"}};
  auto list = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["file"] = f.file;
    e["table"] = f.table;
    e["type"] = f.type;
    e["rowid"] = f.rowid.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(f.rowid);
    auto cols = nlohmann::ordered_json::array();
    for (const auto& c : f.columns)
      cols.push_back({{"name", c.name}, {"type", c.type}});
    e["columns"] = std::move(cols);
    e["rows"] = f.rows;
    list.push_back(std::move(e));
  }
  m["files"] = std::move(list);
  return m;
}

}  // namespace kestro::service
