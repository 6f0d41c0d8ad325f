// The service's clock, and the one seam through which tests move it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::service {

using TimePoint = std::chrono::system_clock::time_point;

// The environment variable of the tests' clock: a file holding Unix seconds, read at every
// call, which then stands for "now", so that schedules and retention can be checked without
// waiting for days. Looked up once, when the service first asks for the time.
inline constexpr const char* kTestClockVariable = "KESTRO_API_TEST_CLOCK_FILE";

// The system clock, or the tests' clock where the service was started with one.
TimePoint now();

// True when the tests' clock stands in for the system clock.
bool test_clock_in_use();

// "2026-12-16T08:15:00.123Z"
std::string iso_utc(TimePoint t);
// The same moment on the user's clock, with its offset from UTC: "2026-12-16T03:15:00.123-05:00".
// The logs are written in it, as the page shows the history's times in the user's zone.
std::string iso_local(TimePoint t);
// Parses what iso_utc() writes (milliseconds and "Z" optional).
std::optional<TimePoint> parse_iso_utc(std::string_view text);
// "20261216_081500" in local time, for file names.
std::string file_stamp(TimePoint t);

}  // namespace kestro::service
