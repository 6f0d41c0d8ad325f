#include "core/clock.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "core/files.hpp"

namespace kestro::service {
namespace {

// The file of the tests' clock, or empty for the system clock.
const std::string& test_clock_file() {
  static const std::string file = [] {
    const char* value = std::getenv(kTestClockVariable);
    return std::string(value ? value : "");
  }();
  return file;
}

}  // namespace

bool test_clock_in_use() { return !test_clock_file().empty(); }

TimePoint now() {
  if (test_clock_in_use()) {
    // A file that cannot be read now keeps the time last read: a jump to the real clock would
    // make every schedule due.
    static std::atomic<long long> last{std::numeric_limits<long long>::min()};
    try {
      if (auto text = read_file(test_clock_file())) last = std::stoll(*text);
    } catch (const std::exception&) {
    }
    if (const long long seconds = last; seconds != std::numeric_limits<long long>::min()) {
      return TimePoint(std::chrono::seconds(seconds));
    }
  }
  return std::chrono::system_clock::now();
}

namespace {

// The whole seconds of `t` (rounded down, also before 1970) and the milliseconds past them.
std::pair<std::time_t, int> seconds_and_millis(TimePoint t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  return {secs, static_cast<int>(ms - static_cast<long long>(secs) * 1000)};
}

std::string iso_text(const std::tm& tm, int millis, const char* zone) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, zone);
  return buf;
}

}  // namespace

std::string iso_utc(TimePoint t) {
  const auto [secs, millis] = seconds_and_millis(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return iso_text(tm, millis, "Z");
}

std::string iso_local(TimePoint t) {
  const auto [secs, millis] = seconds_and_millis(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long offset = tm.tm_gmtoff;
  // A zone's offset is less than a day, so its hours take two digits.
  const int minutes = static_cast<int>(((offset < 0 ? -offset : offset) / 60) % (24 * 60));
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return iso_text(tm, millis, zone);
}

std::optional<TimePoint> parse_iso_utc(std::string_view text) {
  int y, mo, d, h, mi, s, ms = 0;
  std::string copy(text);
  int consumed = 0;
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) < 6) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(copy).substr(static_cast<std::size_t>(consumed));
  if (rest.starts_with(".")) {
    ms = std::atoi(std::string(rest.substr(1, 3)).c_str());
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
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

}  // namespace kestro::service
