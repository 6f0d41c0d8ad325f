#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "runs/next_due.hpp"

namespace ks = kestro::service;

namespace {

ks::TimePoint at(const char* iso) { return ks::parse_iso_utc(iso).value(); }

TEST(NextDue, FollowsTheFrequencyFromTheDaySaved) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    const char* type;
    const char* time;
    const char* saved;  // 2026-01-07 is a Wednesday
    const char* after;
    const char* expected;  // nullptr: never due
  };
  const Case cases[] = {
      {"daily", "10:00", "2026-01-07T08:00:00Z", "2026-01-07T08:00:00Z", "2026-01-07T10:00:00Z"},
      {"daily", "10:00", "2026-01-07T11:00:00Z", "2026-01-07T11:00:00Z", "2026-01-08T10:00:00Z"},
      {"daily", "10:00", "2026-01-07T08:00:00Z", "2026-01-07T10:00:00Z", "2026-01-08T10:00:00Z"},
      {"daily", "23:59", "2026-12-31T23:00:00Z", "2026-12-31T23:59:30Z", "2027-01-01T23:59:00Z"},
      {"weekly", "06:30", "2026-01-07T08:00:00Z", "2026-01-07T08:00:00Z", "2026-01-14T06:30:00Z"},
      {"weekly", "09:00", "2026-01-07T08:00:00Z", "2026-01-07T08:00:00Z", "2026-01-07T09:00:00Z"},
      {"weekly", "09:00", "2026-01-07T08:00:00Z", "2026-01-10T00:00:00Z", "2026-01-14T09:00:00Z"},
      {"monthly", "12:00", "2026-01-15T08:00:00Z", "2026-01-15T13:00:00Z", "2026-02-15T12:00:00Z"},
      // A day the month lacks falls on its last day.
      {"monthly", "12:00", "2026-01-31T08:00:00Z", "2026-01-31T13:00:00Z", "2026-02-28T12:00:00Z"},
      {"monthly", "12:00", "2028-01-31T08:00:00Z", "2028-01-31T13:00:00Z", "2028-02-29T12:00:00Z"},
      {"monthly", "12:00", "2026-01-31T08:00:00Z", "2026-02-28T12:00:00Z", "2026-03-31T12:00:00Z"},
      {"monthly", "00:00", "2026-12-05T08:00:00Z", "2026-12-05T08:00:00Z", "2027-01-05T00:00:00Z"},
      {"none", "10:00", "2026-01-07T08:00:00Z", "2026-01-07T08:00:00Z", nullptr},
      {"daily", "", "2026-01-07T08:00:00Z", "2026-01-07T08:00:00Z", nullptr},
      {"daily", "25:00", "2026-01-07T08:00:00Z", "2026-01-07T08:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    const auto due = ks::next_due(c.type, c.time, at(c.saved), at(c.after));
    if (c.expected == nullptr) {
      EXPECT_FALSE(due.has_value()) << c.type << " " << c.time;
    } else {
      ASSERT_TRUE(due.has_value()) << c.type << " " << c.time << " after " << c.after;
      EXPECT_EQ(ks::iso_utc(*due), ks::iso_utc(at(c.expected)))
          << c.type << " " << c.time << " saved " << c.saved << " after " << c.after;
    }
  }
}

}  // namespace

namespace {

// In a zone with summer time a daily schedule is due once each day: on the night the clock goes
// back, at the first of the two times the clock shows its time; on the night it goes forward,
// when the clock jumps past a time the day lacks.
TEST(NextDue, OnceADayAcrossTheNightsTheClockChanges) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  struct Case {
    const char* time;
    const char* after;
    const char* expected;
  };
  const Case cases[] = {
      // 2026-10-25: 03:00 summer time becomes 02:00 winter time (01:00 UTC).
      {"02:30", "2026-10-24T20:00:00Z", "2026-10-25T00:30:00Z"},
      {"02:30", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},  // not again at 02:30 winter time
      {"02:30", "2026-10-25T01:30:00Z", "2026-10-26T01:30:00Z"},
      {"02:00", "2026-10-25T00:00:00Z", "2026-10-26T01:00:00Z"},
      {"02:00", "2026-10-25T00:00:01Z", "2026-10-26T01:00:00Z"},
      {"03:00", "2026-10-24T20:00:00Z", "2026-10-25T02:00:00Z"},
      {"01:59", "2026-10-24T23:59:00Z", "2026-10-26T00:59:00Z"},
      // 2026-03-29: 02:00 winter time becomes 03:00 summer time (01:00 UTC); 02:30 never shows.
      {"02:30", "2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z"},
      {"02:30", "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"},
      {"02:00", "2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z"},
      {"03:00", "2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z"},
      {"03:00", "2026-03-29T01:00:00Z", "2026-03-30T01:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto due = ks::next_due("daily", c.time, at("2026-01-01T00:00:00Z"), at(c.after));
    ASSERT_TRUE(due.has_value()) << c.time << " after " << c.after;
    EXPECT_EQ(ks::iso_utc(*due), ks::iso_utc(at(c.expected))) << c.time << " after " << c.after;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace
