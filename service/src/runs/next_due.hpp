// When a schedule is due, in local time: daily; weekly on the weekday the schedule was saved;
// monthly on the day of the month it was saved (the month's last day when the month is shorter).
#pragma once

#include <optional>
#include <string>

#include "core/clock.hpp"

namespace kestro::service {

// The first time the schedule is due strictly after `after`; none for an unknown type
// or a time that is not HH:MM.
std::optional<TimePoint> next_due(const std::string& type, const std::string& time, TimePoint saved_at,
                                  TimePoint after);

}  // namespace kestro::service
