/*
 * Implements the helpers for time stamps, random ids, private folders, atomic file replacement,
 * file reading, the data folder and base64. Times go through time_t and struct tm with the
 * reentrant gmtime_r, localtime_r and timegm, so no call shares static state. write_file_atomic
 * writes a temporary file beside the target, syncs it, renames it over the target and then syncs
 * the folder. A failure at any step removes the temporary file and throws ServiceError.
 */
#include "util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "secure_random.hpp"

namespace kestro::service {

std::string iso_utc(TimePoint t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Floor division, so times before the epoch still give 0..999 milliseconds. For example, ms = -1
  // gives secs = (-1 - 999) / 1000 = -1 and millis = -1 - (-1000) = 999.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::optional<TimePoint> parse_iso_utc(std::string_view text) {
  int y, mo, d, h, mi, s, ms = 0;
  std::string copy(text);
  int consumed = 0;
  // %n stores how many characters the six fields used; it is not counted in sscanf's return, so
  // fewer than 6 means failure. Anything after the seconds other than a leading "." is ignored, a
  // trailing "Z" included.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) < 6) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(copy).substr(static_cast<std::size_t>(consumed));
  if (rest.starts_with(".")) {
    // At most three digits are read: ".123Z" gives 123.
    ms = std::atoi(std::string(rest.substr(1, 3)).c_str());
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, whatever the process's time zone.
  const std::time_t secs = timegm(&tm);
  return TimePoint(std::chrono::seconds(secs)) + std::chrono::milliseconds(ms);
}

std::string file_stamp(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

std::string random_id(std::size_t length) {
  return secure_random::random_text(length, secure_random::kLowerAlphanumeric);
}

void make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw ServiceError(dir.string() + " is not a folder");
    return;
  }
  // Parents are made first, by recursion up to the first folder that exists. Existing folders keep
  // their modes.
  make_private_dirs(dir.parent_path());
  // EEXIST is tolerated because another process may create the folder between the stat above and
  // this mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ServiceError("cannot create the folder " + dir.string() + ": " + std::strerror(errno));
  }
}

void write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path temp;
  int fd = -1;
  // A random name: a process id comes back after a kill, and with it a stale name.
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    temp = path;
    temp += kTempMarker + random_id(12);
    fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    throw ServiceError("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  ::fchmod(fd, static_cast<mode_t>(mode));  // the umask must not widen or narrow it
  std::size_t done = 0;
  bool ok = true;
  // write may write less than asked, so the loop continues from `done`. A write interrupted by a
  // signal is retried.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // errno is taken right after the writes, so fsync and close cannot overwrite the cause of a
  // failed write.
  const int saved = errno;
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // When the writes and fsync succeeded, errno comes from the failed rename; otherwise the saved
    // errno is used. The temporary file is unlinked in both cases.
    const int err = ok ? errno : saved;
    ::unlink(temp.c_str());
    throw ServiceError("cannot write " + path.string() + ": " + std::strerror(err));
  }
  // Syncing the folder makes the rename itself survive a crash. A folder that cannot be opened is
  // skipped without an error.
  const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path data_folder() {
  // XDG_DATA_HOME is used only when it is an absolute path; an empty or relative value falls
  // through to HOME.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    return fs::path(data) / "kestro-api";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::path(home) / ".local" / "share" / "kestro-api";
  }
  throw ServiceError("neither XDG_DATA_HOME nor HOME is set");
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every three bytes, rounded up: 5 bytes give 4 * ((5 + 2) / 3) = 8
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the length without its trailing NUL, which the resize drops.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace kestro::service
