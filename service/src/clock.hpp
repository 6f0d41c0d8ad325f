// The service's clock, and the one seam through which tests move it.
#pragma once

#include <chrono>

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

}  // namespace kestro::service
