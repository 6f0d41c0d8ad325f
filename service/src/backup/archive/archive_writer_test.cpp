// An archive written while its entries are made: what reaches the archive, and that a writer
// which fails, or an archive that cannot grow, ends the entry with the right error instead of
// leaving either side waiting.
#include "backup/archive/archive_writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "core/errors.hpp"
#include "test_support/sandbox.hpp"

namespace kestro::service {
namespace {

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) throw std::runtime_error(std::string("cannot write the backup file: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string noise(std::size_t n) {
  std::mt19937 random(7);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(random());
  return s;
}

TEST(ArchiveStream, EntriesOfUnknownSizeReadBackWhole) {
  test_support::TempDir dir{"kestro-archive"};
  const std::string big = noise(3 << 20);
  {
    ArchiveStream zip(dir / "out.zip", ArchiveSettings{ArchiveKind::Zip, "pw", true, false, {}});
    zip.begin("a.csv", std::nullopt);
    EXPECT_EQ(zip.write_from([&](int fd) {
      write_all(fd, big);
      return 42LL;
    }),
              42);
    zip.begin("manifest.json", 2);
    zip.write("{}", 2);
    zip.close();
  }
  // The folder is the test's own, without quotes or spaces in its name.
  const std::string unpack =
      "/usr/bin/7z x -y -ppw -o" + (dir / "x").string() + " " + (dir / "out.zip").string() + " > /dev/null";
  ASSERT_EQ(std::system(unpack.c_str()), 0);
  EXPECT_EQ(read_file(dir / "x" / "a.csv"), big);
  EXPECT_EQ(read_file(dir / "x" / "manifest.json"), "{}");
}

TEST(ArchiveStream, AFailingWriterEndsTheEntryWithItsOwnError) {
  test_support::TempDir dir{"kestro-archive"};
  ArchiveStream zip(dir / "out.zip", ArchiveSettings{});
  zip.begin("a.csv", std::nullopt);
  EXPECT_THROW(zip.write_from([&](int fd) -> long long {
    write_all(fd, noise(2 << 20));
    throw Stopped();
  }),
               Stopped);
}

TEST(ArchiveStream, AnArchiveThatCannotGrowFailsTheEntryInsteadOfWaiting) {
  test_support::TempDir dir{"kestro-archive"};
  // The archive's file may not grow past 256 KiB, as on a disk that is full. The service
  // ignores SIGPIPE, so the writer sees the pipe closed as a failed write.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 256 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    ArchiveStream zip(dir / "out.zip", ArchiveSettings{});
    zip.begin("a.csv", std::nullopt);
    zip.write_from([&](int fd) {
      write_all(fd, noise(8 << 20));
      return 0LL;
    });
    zip.close();
  } catch (const ArchiveError& e) {
    error = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_NE(error.find("cannot write the archive"), std::string::npos) << error;
}

}  // namespace
}  // namespace kestro::service
