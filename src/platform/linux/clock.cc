/*
 * Breaks a time point into local calendar fields and the zone offset that applied at that moment.
 */
#include <ctime>

#include "platform/clock.h"

namespace velmora::platform {

LocalTimeParts LocalTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTimeParts p;
  // tm_year counts from 1900 and tm_mon counts from 0, hence the adjustments. tm_gmtoff is seconds
  // east of UTC, so UTC+2 gives 7200.
  p.year = tm.tm_year + 1900;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hour = tm.tm_hour;
  p.minute = tm.tm_min;
  p.second = tm.tm_sec;
  p.utc_offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return p;
}

}  // namespace velmora::platform
