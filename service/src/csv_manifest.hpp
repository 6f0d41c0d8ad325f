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

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestro::service {

inline constexpr const char* kManifestFile = "manifest.json";
inline constexpr const char* kSchemaFile = "schema.sql";
inline constexpr const char* kBlobPrefix = "base64:";

// A file name part that is safe on every file system: letters and digits (UTF-8 kept),
// blank, ".", "_", "-"; anything else, a path separator or a control character, is "_".
// Leading dots and blanks and trailing blanks go; an empty result is `fallback`.
std::string safe_file_name(const std::string& s, const std::string& fallback);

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
  // Writes what is buffered and syncs the file. Throws std::runtime_error on failure.
  void finish();

 private:
  void separator();
  void put(std::string_view s);
  void flush();

  int fd_;
  bool row_started_ = false;
  std::string buffer_;
};

// Gives each table its own file name. A table whose name is already a safe file name
// gets "<name>.csv"; any other "<safe name>~<8 hex digits of its name>.csv", so that
// "a/b" never takes the file of "a_b". Names are compared without regard to case, since
// the backup may be unpacked on a file system that ignores it.
class CsvFileNames {
 public:
  std::string file_for(const std::string& table);

 private:
  std::set<std::string> used_;  // lower-cased
};

struct CsvColumn {
  std::string name;
  std::string type;  // as the database declares it; may be empty
};

// What the manifest says of one file.
struct CsvFile {
  std::string file;
  std::string table;
  std::string type;  // "table", "view" (rows of a view, not loaded back) or "virtual"
  // The header of the column that holds the row id: one of `columns` (an INTEGER PRIMARY
  // KEY), or, when it is none of them, an added first column. Empty: no row id to keep.
  std::string rowid;
  std::vector<CsvColumn> columns;  // the table's own written columns
  long long rows = 0;
};

// The manifest of a CSV backup (kManifestFile in the backup).
nlohmann::ordered_json csv_manifest(const std::string& engine, const std::string& database, bool has_schema,
                                    const std::vector<CsvFile>& files);

}  // namespace kestro::service
