#include "runs/next_due.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace kestro::service {
namespace {

int days_in_month(int year, int month0) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return days[month0] + (month0 == 1 && leap ? 1 : 0);
}

TimePoint local_time(int year, int month0, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;  // let the zone's rules decide
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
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
