// The file names of a CSV backup's tables.
#pragma once

#include <set>
#include <string>

namespace kestro::service {

// A file name part that is safe on every file system: letters and digits (UTF-8 kept),
// blank, ".", "_", "-"; anything else, a path separator or a control character, is "_".
// Leading dots and blanks and trailing blanks go; an empty result is `fallback`.
std::string safe_file_name(const std::string& s, const std::string& fallback);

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

}  // namespace kestro::service
