#include "clock.hpp"

#include <cstdlib>
#include <exception>
#include <string>

#include "util.hpp"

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
    if (auto text = read_file(test_clock_file())) {
      try {
        return TimePoint(std::chrono::seconds(std::stoll(*text)));
      } catch (const std::exception&) {
        // fall through to the real clock
      }
    }
  }
  return std::chrono::system_clock::now();
}

}  // namespace kestro::service
