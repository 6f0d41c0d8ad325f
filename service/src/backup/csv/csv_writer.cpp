#include "backup/csv/csv_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/text.hpp"

namespace kestro::service {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

}  // namespace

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

// The run syncs what it keeps once everything is written (the archive, or the folder of
// files with one sync), not file by file: a file packed and removed needs no sync at all.
void CsvWriter::finish() { flush(); }

}  // namespace kestro::service
