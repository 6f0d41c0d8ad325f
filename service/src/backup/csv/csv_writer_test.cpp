// The CSV cells as a data backup writes them, and what the writer does with a file it cannot
// write.
#include "backup/csv/csv_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "core/files.hpp"

namespace kestro::service {
namespace {

class CsvWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from sharing one
    // file.
    path = fs::temp_directory_path() / ("kestro-csv-test-" + std::to_string(::getpid()) + ".csv");
  }
  void TearDown() override { fs::remove(path); }

  // What `write` puts into a file, finished.
  std::string written(const std::function<void(CsvWriter&)>& write) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    {
      // The writer lives in an inner scope and finishes before the descriptor is closed, so every
      // buffered byte reaches the file first.
      CsvWriter w(fd);
      write(w);
      w.finish();
    }
    ::close(fd);
    // The file is read in binary, so the CRLF line ends come back exactly as written.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path path;
};

TEST_F(CsvWriterTest, EachKindOfCellHasItsOwnForm) {
  struct Case {
    std::string what;
    std::function<void(CsvWriter&)> cell;
    std::string expected;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"NULL", [](CsvWriter& w) { w.null_value(); }, ""},
      {"empty text", [](CsvWriter& w) { w.text(""); }, "\"\""},
      {"text with quotes, commas and lines", [](CsvWriter& w) { w.text("a \"b\",\r\nc"); },
       "\"a \"\"b\"\",\r\nc\""},
      {"text that looks like a number", [](CsvWriter& w) { w.text("42"); }, "\"42\""},
      {"UTF-8 text", [](CsvWriter& w) { w.text("Zürich 東京"); }, "\"Zürich 東京\""},
      {"integer", [](CsvWriter& w) { w.integer(-9223372036854775807LL - 1); }, "-9223372036854775808"},
      {"whole real", [](CsvWriter& w) { w.real(1.0); }, "1.0"},
      {"real", [](CsvWriter& w) { w.real(0.1); }, "0.1"},
      {"large real", [](CsvWriter& w) { w.real(1e300); }, "1e+300"},
      {"infinity", [](CsvWriter& w) { w.real(inf); }, "Inf"},
      {"minus infinity", [](CsvWriter& w) { w.real(-inf); }, "-Inf"},
      {"NaN is NULL", [](CsvWriter& w) { w.real(std::nan("")); }, ""},
      {"decimal", [](CsvWriter& w) { w.decimal("12345678901234567890.000001"); },
       "12345678901234567890.000001"},
      {"blob", [](CsvWriter& w) { w.blob(std::string("\0\xff", 2)); }, "base64:AP8="},
      {"empty blob", [](CsvWriter& w) { w.blob(""); }, "base64:"},
  };
  // Each case writes one cell and ends the row, so its expected text is the cell followed by CRLF;
  // NULL and NaN both leave an empty field.
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](CsvWriter& w) {
                c.cell(w);
                w.end_row();
              }),
              c.expected + "\r\n")
        << c.what;
  }
}

TEST_F(CsvWriterTest, RowsAreSeparatedAndEveryRowEndsInCrLf) {
  EXPECT_EQ(written([](CsvWriter& w) {
              // Header names are written as texts, so they are quoted and the inner quote is
              // doubled.
              w.header({"id", "na\"me"});
              w.integer(1);
              // A NULL after a cell adds only the comma, so this row is "1,".
              w.null_value();
              w.end_row();
              // Of two NULLs, the first adds nothing and the second adds the comma, so the row is
              // a lone comma.
              w.null_value();
              w.null_value();
              w.end_row();
              // row appends the given cells unchanged and then adds the line end.
              w.row("2,\"given as is\"");
            }),
            "\"id\",\"na\"\"me\"\r\n1,\r\n,\r\n2,\"given as is\"\r\n");
}

TEST_F(CsvWriterTest, MoreThanTheBufferArrivesWholeAndInOrder) {
  std::string expected;
  const std::string got = written([&](CsvWriter& w) {
    // Each row is at least 9 bytes, so 300000 rows pass 2 MiB and the 1 MiB buffer is flushed
    // several times in mid-file.
    for (int i = 0; i < 300000; ++i) {
      w.integer(i);
      w.text("row");
      w.end_row();
      expected += std::to_string(i) + ",\"row\"\r\n";
    }
  });
  EXPECT_GT(got.size(), 2u << 20);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both multi-megabyte strings.
  EXPECT_TRUE(got == expected);
}

TEST_F(CsvWriterTest, AFileThatCannotBeWrittenFailsTheFinish) {
  // The file is opened read-only: the cells still go into the buffer, and the failing write
  // surfaces only at finish, as std::runtime_error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  CsvWriter w(fd);
  w.text("lost");
  w.end_row();
  EXPECT_THROW(w.finish(), std::runtime_error);
  ::close(fd);
}

}  // namespace
}  // namespace kestro::service
