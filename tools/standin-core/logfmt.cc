/*
 * Formats and writes the core's standard-output lines. Log builds a logfmt line of time, level and
 * msg, passing each value through Value for quoting. Both Log and Print hand the finished text to
 * WriteLine, whose single mutex keeps lines from different threads whole.
 */
#include "logfmt.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdio>
#include <mutex>

#include "base/text.h"

namespace standin {
namespace {
std::mutex out_mu;

void WriteLine(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // The supervisor reads lines as they come; a pipe would otherwise buffer.
  std::fflush(stdout);
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "info";
}
}  // namespace

std::string Timestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // tm_gmtoff is the local offset east of UTC in seconds; 19800 becomes sign '+', 19800/3600 = 5
  // hours and 1800/60 = 30 minutes, printed as "+05:30".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, sign, off / 3600, (off % 3600) / 60);
}

std::string Value(std::string_view v) {
  // An empty value starts as not bare, so it goes through Quote rather than being printed as
  // nothing after "=".
  bool bare = !v.empty();
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) bare = false;
  }
  return bare ? std::string(v) : velmora::text::Quote(v);
}

void Log(Level level, std::string_view msg) {
  WriteLine(fmt::format("time={} level={} msg={}", Value(Timestamp(std::chrono::system_clock::now())), LevelName(level),
                        Value(msg)));
}

void Print(std::string_view line) { WriteLine(std::string(line)); }

}  // namespace standin
