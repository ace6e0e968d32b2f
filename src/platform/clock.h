// Local wall-clock time, which the standard library of our compilers cannot
// yet break down with the zone offset.
#pragma once

#include <chrono>

namespace velmora::platform {

struct LocalTimeParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int utc_offset_seconds = 0;
};

LocalTimeParts LocalTime(std::chrono::system_clock::time_point when);

}  // namespace velmora::platform
