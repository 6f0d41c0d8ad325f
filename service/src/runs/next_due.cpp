#include "runs/next_due.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <tuple>

namespace kestro::service {
namespace {

int days_in_month(int year, int month0) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return days[month0] + (month0 == 1 && leap ? 1 : 0);
}

std::tm local_parts(TimePoint t);

// The first moment the wall clock shows hour:minute on that day. On the night summer time ends
// the hour comes twice: the first of the two. On the night it starts the time may not exist:
// the moment the clock jumps past it.
TimePoint local_time(int year, int month0, int day, int hour, int minute) {
  auto make = [&](int isdst) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month0;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = isdst;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  // The wanted wall time, the day normalised (mktime takes day 32 as the next month's first).
  std::tm wanted{};
  wanted.tm_year = year - 1900;
  wanted.tm_mon = month0;
  wanted.tm_mday = day;
  wanted.tm_hour = 12;
  wanted.tm_isdst = -1;
  std::mktime(&wanted);
  auto shows = [&](TimePoint t) {
    const std::tm p = local_parts(t);
    return p.tm_year == wanted.tm_year && p.tm_mon == wanted.tm_mon && p.tm_mday == wanted.tm_mday &&
           p.tm_hour == hour && p.tm_min == minute;
  };
  const TimePoint standard = make(0), summer = make(1);
  const bool s_ok = shows(standard), d_ok = shows(summer);
  if (s_ok && d_ok) return std::min(standard, summer);
  if (s_ok) return standard;
  if (d_ok) return summer;
  // The time does not exist that day: find the jump between the two readings (a minute apart at
  // most in the end), and take the first moment after it.
  TimePoint lo = std::min(standard, summer), hi = std::max(standard, summer);
  auto before = [&](TimePoint t) {
    const std::tm p = local_parts(t);
    return std::tie(p.tm_year, p.tm_mon, p.tm_mday, p.tm_hour, p.tm_min) <
           std::tie(wanted.tm_year, wanted.tm_mon, wanted.tm_mday, hour, minute);
  };
  if (!before(lo)) return lo;
  while (hi - lo > std::chrono::seconds(1)) {
    const TimePoint mid = lo + std::chrono::floor<std::chrono::seconds>((hi - lo) / 2);
    (before(mid) ? lo : hi) = mid;
  }
  return hi;
}

std::tm local_parts(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::optional<TimePoint> next_due(const std::string& type, const std::string& time, TimePoint saved_at,
                                  TimePoint after) {
  if (time.size() != 5 || time[2] != ':') return std::nullopt;
  const int hour = std::atoi(time.substr(0, 2).c_str());
  const int minute = std::atoi(time.substr(3, 2).c_str());
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  const std::tm saved = local_parts(saved_at);
  const std::tm a = local_parts(after);
  if (type == "daily" || type == "weekly") {
    // Walk day by day from the day of `after`; at most eight days for a weekly one.
    for (int d = 0; d <= 8; ++d) {
      const TimePoint candidate = local_time(a.tm_year + 1900, a.tm_mon, a.tm_mday + d, hour, minute);
      if (candidate <= after) continue;
      if (type == "weekly" && local_parts(candidate).tm_wday != saved.tm_wday) continue;
      return candidate;
    }
    return std::nullopt;
  }
  if (type == "monthly") {
    for (int m = 0; m <= 13; ++m) {
      const int year = a.tm_year + 1900 + (a.tm_mon + m) / 12;
      const int month0 = (a.tm_mon + m) % 12;
      const int day = std::min(saved.tm_mday, days_in_month(year, month0));
      const TimePoint candidate = local_time(year, month0, day, hour, minute);
      if (candidate > after) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace kestro::service
