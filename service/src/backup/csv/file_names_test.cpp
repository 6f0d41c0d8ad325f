// The file names of a backup: safe on every file system, and one file per table however
// alike the tables' names are.
#include "backup/csv/file_names.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kestro::service {
namespace {

TEST(SafeFileName, KeepsLettersAndDigitsAndReplacesTheRest) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           Case{"orders", "orders"},
           Case{"Order Items-2024.v1_x", "Order Items-2024.v1_x"},
           Case{"a/b\\c", "a_b_c"},
           Case{"../../etc/passwd", "_.._etc_passwd"},
           Case{"tab\there\nand:*?\"<>|", "tab_here_and_______"},
           Case{"..hidden", "hidden"},
           Case{"  blanks  ", "blanks"},
           Case{"Straße", "Straße"},
           Case{"", "fallback"},
           Case{"...", "fallback"},
       }) {
    EXPECT_EQ(safe_file_name(c.in, "fallback"), c.out) << c.in;
  }
}

TEST(CsvFileNames, EveryTableGetsAFileOfItsOwn) {
  CsvFileNames names;
  EXPECT_EQ(names.file_for("orders"), "orders.csv");
  // A name that had to change carries a hash of the real one, so it never takes another
  // table's file, and names that differ only in case never share one.
  const std::string slashed = names.file_for("a/b");
  EXPECT_TRUE(slashed.starts_with("a_b~") && slashed.ends_with(".csv") && slashed.size() == 16) << slashed;
  EXPECT_EQ(names.file_for("a_b"), "a_b.csv");
  const std::string upper = names.file_for("ORDERS");
  EXPECT_TRUE(upper.starts_with("ORDERS~")) << upper;
  const std::string quoted = names.file_for("it's a table");
  EXPECT_TRUE(quoted.starts_with("it_s a table~")) << quoted;
}

TEST(CsvFileNames, ALongNameIsCutWithoutSplittingACharacter) {
  CsvFileNames names;
  std::string longest = "a";
  for (int i = 0; i < 60; ++i)
    longest += "é";  // two bytes each, so the 100th byte is the first half of one
  const std::string file = names.file_for(longest + "/x");
  EXPECT_LE(file.size(), 255u);
  const std::string stem = file.substr(0, file.find('~'));
  EXPECT_EQ(stem, longest.substr(0, 99));
  std::set<std::string> seen;
  CsvFileNames many;
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(seen.insert(many.file_for(longest + std::to_string(i))).second) << i;
}

}  // namespace
}  // namespace kestro::service
