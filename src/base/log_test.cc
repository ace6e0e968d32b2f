/*
 * Tests the log formatting rules and the Logger behaviour. Table cases pin down when FormatValue
 * quotes and how it escapes, and how FormatDuration writes durations; a full line is checked after
 * removing its time field, whose shape is checked apart. CaptureSink collects lines under a mutex
 * so Logger tests can inspect what level filtering and fixed attributes produced, including a
 * logger that resolves the default only at call time.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>

namespace velmora::log {
namespace {

using namespace std::chrono_literals;

TEST(LogFormat, ValueQuotingRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"连接失败", "连接失败"},
      {"全角　空格", "\"全角\\u3000空格\""},
      {"back\\slash", "back\\slash"},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"https://a.example/x?y=1", "\"https://a.example/x?y=1\""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.in), c.out) << c.in;
}

TEST(LogFormat, DurationsReadLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string out;
  } cases[] = {
      {0ns, "0s"},          {1500ms, "1.5s"}, {250ms, "250ms"}, {2min, "2m0s"},
      {3h + 1s, "3h0m1s"}, {1500ns, "1.5µs"}, {-2s, "-2s"},    {42ns, "42ns"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.out);
}

TEST(LogFormat, LineHasLevelMessageFixedThenOwnAttributes) {
  std::string line = FormatLine(std::chrono::system_clock::now(), Level::Warn, "连接失败", {{"component", "app"}},
                                {{"err", Error::New("core: 内核未运行")}, {"attempt", 2}, {"ok", false}, {"took", 1500ms}});
  ASSERT_TRUE(line.starts_with("time="));
  // The time changes every run, so everything after the first blank is compared exactly and the
  // time is checked only by shape.
  auto rest = line.substr(line.find(' ') + 1);
  EXPECT_EQ(rest, "level=WARN msg=连接失败 component=app err=\"core: 内核未运行\" attempt=2 ok=false took=1.5s");
  // time=2026-01-02T15:04:05.000+08:00 or …Z
  std::string time = line.substr(5, line.find(' ') - 5);
  EXPECT_EQ(time[4], '-');
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(time[19], '.');
  // 24 characters for a "Z" suffix, 29 for an offset such as +08:00.
  EXPECT_TRUE(time.size() == 24 || time.size() == 29) << time;
}

class CaptureSink : public Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Logger, FiltersByLevelAndKeepsFixedAttributes) {
  auto sink = std::make_shared<CaptureSink>();
  Logger logger = Logger(sink, Level::Info).With({{"component", "store"}});
  // Below the Info minimum, so it must produce no line.
  logger.Debug("hidden");
  logger.Info("保存", {{"file", "settings.json"}});
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("level=INFO msg=保存 component=store file=settings.json"), std::string::npos);
}

TEST(Logger, UnsetLoggerWritesThroughTheCurrentDefault) {
  auto sink = std::make_shared<CaptureSink>();
  Logger before = Default();
  // Built before SetDefault, yet it must write to the new default's sink.
  Logger module_logger = Logger().With({{"component", "panel"}});
  SetDefault(Logger(sink, Level::Info));
  module_logger.Warn("x");
  // The old default is restored before the assertions, so a failure does not leave the capture
  // sink in place for other tests.
  SetDefault(before);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("msg=x component=panel"), std::string::npos);
}

}  // namespace
}  // namespace velmora::log
