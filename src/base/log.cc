/*
 * Formats structured log records into single text lines and sends them to a sink. Logger::Log
 * picks the sink and minimum level, either its own or the process default's at the time of the
 * call, drops records below that level, and has FormatLine build "time=… level=… msg=…" followed
 * by fixed then per-call attributes. Each value goes through FormatValue, which quotes it only
 * when needed; durations use FormatDuration. The process default lives in a slot that Default and
 * SetDefault reach under one mutex.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>

#include "base/text.h"
#include "platform/clock.h"

namespace velmora::log {

namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a Level outside the four named values.
  return "INFO";
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  platform::LocalTimeParts t = platform::LocalTime(when);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  // Before 1970 the remainder is negative; for example -1 ms gives -1, which becomes 999.
  if (ms < 0) ms += 1000;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", t.year, t.month, t.day, t.hour,
                                t.minute, t.second, ms);
  if (t.utc_offset_seconds == 0) return out + "Z";
  int off = t.utc_offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // An offset of +28800 seconds prints as +08:00, and -12600 as -03:30.
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string ValueText(const Value& v) {
  struct Visitor {
    // Strings, durations and error messages go through FormatValue so blanks and quotes get
    // quoted; numbers and booleans never need it.
    std::string operator()(const std::string& s) const { return FormatValue(s); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatValue(FormatDuration(d)); }
    std::string operator()(const velmora::Error& e) const { return FormatValue(e.Message()); }
  };
  return std::visit(Visitor{}, v);
}

void AppendAttrs(std::string& out, const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) {
    out += ' ';
    out += FormatValue(a.key);
    out += '=';
    out += ValueText(a.value);
  }
}

class StderrLineSink : public Sink {
 public:
  void WriteLine(std::string_view line) override {
    // The lock keeps lines from concurrent loggers from interleaving, and each line is flushed at
    // once.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

std::mutex g_default_mu;
Logger& DefaultSlot() {
  // Allocated and never freed, so the default stays valid even during static destruction; all
  // access goes through g_default_mu.
  static Logger* slot = new Logger(StderrSink(), Level::Info);
  return *slot;
}

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  static std::shared_ptr<Sink> sink = std::make_shared<StderrLineSink>();
  return sink;
}

std::string FormatValue(std::string_view text) {
  if (!text::NeedsQuoting(text)) return std::string(text);
  return text::Quote(text);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating ns + 1 before adding 1 keeps the smallest int64 value from overflowing.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem == 0) return s;
    std::string digits = std::to_string(rem);
    // The remainder is padded to the unit's digit count and its trailing zeros dropped: 1500000 ns
    // with unit 1000000 gives "500000", then "5", so "1.5".
    digits.insert(0, std::to_string(unit).size() - 1 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return s + "." + digits;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secs_total = u / 1000000000;
  uint64_t sub = u % 1000000000;
  uint64_t hours = secs_total / 3600, minutes = (secs_total % 3600) / 60, secs = secs_total % 60;
  // Sub-second nanoseconds stay in the seconds part; 2 min gives secs 0 and "0s", so the result is
  // "2m0s".
  std::string s = frac(secs * 1000000000 + sub, 1000000000) + "s";
  // With hours present, minutes print even when zero: 3h1s becomes "3h0m1s".
  if (hours > 0) return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + s;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + s;
  return sign + s;
}

std::string FormatLine(std::chrono::system_clock::time_point when, Level level, std::string_view msg,
                       const std::vector<Attr>& fixed, const std::vector<Attr>& attrs) {
  std::string out = "time=" + FormatTime(when);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  out += FormatValue(msg);
  AppendAttrs(out, fixed);
  AppendAttrs(out, attrs);
  return out;
}

Logger::Logger(std::shared_ptr<Sink> sink, Level min_level) : sink_(std::move(sink)), min_level_(min_level) {}

Logger Logger::With(std::vector<Attr> attrs) const {
  // The copy keeps this logger's sink and level; the new attributes go after the existing fixed
  // ones.
  Logger l = *this;
  l.fixed_.insert(l.fixed_.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  return l;
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  std::shared_ptr<Sink> sink = sink_;
  Level min_level = min_level_;
  if (!sink) {
    // A logger without a sink asks for the default at each call, so one made before SetDefault
    // still follows the later default.
    Logger d = Default();
    sink = d.sink_;
    min_level = d.min_level_;
  }
  // Levels compare by their numeric values, Debug -4 below Info 0; with no sink even after the
  // default lookup, nothing is written.
  if (static_cast<int>(level) < static_cast<int>(min_level) || !sink) return;
  sink->WriteLine(FormatLine(std::chrono::system_clock::now(), level, msg, fixed_, attrs));
}

Logger Default() {
  std::lock_guard lock(g_default_mu);
  return DefaultSlot();
}

void SetDefault(Logger logger) {
  std::lock_guard lock(g_default_mu);
  DefaultSlot() = std::move(logger);
}

}  // namespace velmora::log
