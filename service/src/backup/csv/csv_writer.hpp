// The CSV form of a data backup, the same for every database kind: how each value is
// written in a cell, which file holds which table, and the manifest that records both,
// so that a backup can be loaded back from its files and the manifest alone.
//
// Cells (RFC 4180, UTF-8, "\r\n" after every row, a header row of column names):
//   NULL     an empty field without quotes
//   text     always in double quotes, a quote inside doubled; the empty text is ""
//   integer  decimal digits with an optional leading '-', no quotes
//   real     the shortest decimal that reads back as the same double, always with a '.'
//            or an exponent; infinities are Inf and -Inf; no quotes
//   decimal  an exact number the database gives as text, written as it is, no quotes
//   blob     "base64:" and the standard base64 of the bytes (with padding), no quotes
// So a field in quotes is always a text, and a field without them never is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::service {

inline constexpr const char* kBlobPrefix = "base64:";

// Buffered writer of one CSV file onto an open descriptor.
class CsvWriter {
 public:
  explicit CsvWriter(int fd);
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  void header(const std::vector<std::string>& names);
  void null_value();
  void integer(long long value);
  void real(double value);
  void decimal(std::string_view digits);
  void text(std::string_view value);
  void blob(std::string_view bytes);
  // A whole row already written in this format by the database itself, without its line end.
  void row(std::string_view cells);
  void end_row();
  // Writes what is buffered (the run syncs the file). Throws std::runtime_error on failure.
  void finish();

 private:
  void separator();
  void put(std::string_view s);
  void flush();

  int fd_;
  bool row_started_ = false;
  std::string buffer_;
};

}  // namespace kestro::service
