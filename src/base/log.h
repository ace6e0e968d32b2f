// Structured logging: a message plus key=value attributes, one line a record:
//   time=2026-01-02T15:04:05.000+08:00 level=INFO msg=启动 component=app err="…"
//
// Threading: loggers are immutable values, usable from any thread. A sink
// receives whole lines, one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace velmora::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, velmora::Error>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const velmora::Error& v) : key(std::move(k)), value(v) {}
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>)
      value = static_cast<int64_t>(v);
    else
      value = static_cast<uint64_t>(v);
  }
};

// Receives formatted lines (without the trailing line feed).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

class Logger {
 public:
  // A logger that writes through the process default at the time of each call.
  Logger() = default;
  Logger(std::shared_ptr<Sink> sink, Level min_level);

  // A logger with extra fixed attributes, such as component=app.
  Logger With(std::vector<Attr> attrs) const;

  void Log(Level level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Debug, msg, std::move(attrs)); }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Info, msg, std::move(attrs)); }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Warn, msg, std::move(attrs)); }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Error, msg, std::move(attrs)); }

 private:
  std::shared_ptr<Sink> sink_;
  Level min_level_ = Level::Info;
  std::vector<Attr> fixed_;
};

// The process default; before SetDefault it writes Info and above to stderr.
Logger Default();
void SetDefault(Logger logger);

// One formatted line (no trailing line feed), exposed for tests and benchmarks.
std::string FormatLine(std::chrono::system_clock::time_point when, Level level, std::string_view msg,
                       const std::vector<Attr>& fixed, const std::vector<Attr>& attrs);
// A value as written after "key=": quoted when empty or holding a blank, "=",
// a double quote, a control or other non-printable character.
std::string FormatValue(std::string_view text);
// Go-style duration text: "1.5s", "250ms", "2m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A sink that appends to a file descriptor-free stream: standard error.
std::shared_ptr<Sink> StderrSink();

}  // namespace velmora::log
