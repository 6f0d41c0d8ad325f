/*
 * Builds rows into multi-row INSERT statements in a buffer and writes them to a descriptor. Each
 * value call goes through separate(), which opens a statement with head_, opens a row with "(", or
 * adds a comma. end_row closes the row and, once the buffer reaches kStatementBytes, ends the
 * statement and flushes it. Callers give each row's values, then end_row, and call finish once at
 * the end.
 */
#include "engines/mariadb/insert_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engines/source.hpp"

namespace kestro::service {

namespace {
// Checked only after a whole row, so a statement can pass this size by one row.
constexpr std::size_t kStatementBytes = 1 << 20;
}

std::string sql_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1a':
        out += "\\Z";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
  return out;
}

InsertWriter::InsertWriter(int fd, std::string head) : fd_(fd), head_(std::move(head)) {}

void InsertWriter::separate() {
  if (!in_row_) {
    // The first value of a row opens it: after the head if no statement is open, else after a
    // comma.
    buffer_ += in_statement_ ? ",\n(" : head_ + "\n(";
    in_statement_ = in_row_ = true;
  } else {
    buffer_ += ',';
  }
}

void InsertWriter::null_value() {
  separate();
  buffer_ += "NULL";
}

void InsertWriter::number(std::string_view digits) {
  separate();
  buffer_ += digits;
}

void InsertWriter::text(std::string_view value) {
  separate();
  buffer_ += sql_quoted(value);
}

void InsertWriter::binary(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  separate();
  buffer_ += "X'";
  for (unsigned char b : bytes) {
    // High nibble, then low nibble: byte 0xA5 gives "A5".
    buffer_ += kHex[b >> 4];
    buffer_ += kHex[b & 15];
  }
  buffer_ += '\'';
}

void InsertWriter::end_row() {
  buffer_ += ')';
  in_row_ = false;
  if (buffer_.size() >= kStatementBytes) {
    buffer_ += ";\n";
    in_statement_ = false;
    flush();
  }
}

void InsertWriter::finish() {
  // With no rows given, no statement is written.
  if (in_statement_) buffer_ += ";\n";
  in_statement_ = false;
  flush();
}

void InsertWriter::flush() {
  write_all(fd_, buffer_);
  buffer_.clear();
}

void write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; a zero-byte write counts as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw SourceError(std::string("Cannot write the dump: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kestro::service
