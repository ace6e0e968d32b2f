/*
 * Table tests for the switch parser and the debug check. The cases show that prefixes may mix "-"
 * and "/", that near misses such as "cleanups" or "minimize" set no flag, and that unknown words
 * beside known ones are skipped. DebugEnabled accepts "1" alone, with no trimming, and rejects
 * null.
 */
#include "entry/run_mode.h"

#include <gtest/gtest.h>

namespace velmora::entry {
namespace {

TEST(ParseArgs, WordsWithAnyPrefixAndCase) {
  struct Case {
    std::vector<std::string> args;
    bool cleanup, hidden;
  } cases[] = {
      {{}, false, false},
      {{"tray"}, false, true},
      {{"--SILENT"}, false, true},
      {{"/Minimized"}, false, true},
      {{"-/-tray"}, false, true},
      {{"cleanup"}, true, false},
      {{"//CLEANUP"}, true, false},
      {{"trayx"}, false, false},
      {{"cleanups", "minimize"}, false, false},
      {{"unknown", "-tray", "cleanup"}, true, true},
  };
  for (const Case& c : cases) {
    RunFlags f = ParseArgs(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(f.cleanup, c.cleanup) << label;
    EXPECT_EQ(f.start_hidden, c.hidden) << label;
  }
}

TEST(DebugEnabled, OnlyExactlyOne) {
  EXPECT_TRUE(DebugEnabled("1"));
  for (const char* v : {"", "true", "1 ", " 1", "01", "yes"}) EXPECT_FALSE(DebugEnabled(v)) << '"' << v << '"';
  EXPECT_FALSE(DebugEnabled(nullptr));
}

}  // namespace
}  // namespace velmora::entry
