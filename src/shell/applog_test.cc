/*
 * Tests the ring's ordering and line splitting, and Setup's daily file, pruning and ring-only
 * fallback. The fixture gives each test a fresh temporary directory named after it. It saves the
 * process default logger beforehand and restores it afterwards, since Setup replaces it. Touch
 * creates a one-byte file and backdates its modification time.
 */
#include "shell/applog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmora::applog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(Ring, KeepsTheNewestLinesOldestFirst) {
  Ring ring(3);
  ring.Write("a");
  ring.Write("b");
  EXPECT_EQ(ring.Snapshot(), (Lines{"a", "b"}));
  ring.Write("c");
  EXPECT_EQ(ring.Snapshot(), (Lines{"a", "b", "c"}));
  ring.Write("d");
  ring.Write("e");
  // After five writes to three slots only c, d, e remain, oldest first.
  EXPECT_EQ(ring.Snapshot(), (Lines{"c", "d", "e"}));
}

TEST(Ring, SplitsWritesAndSkipsEmptyLines) {
  Ring ring(10);
  // Blank lines in the middle and trailing feeds add nothing, and neither does a write of a lone
  // line feed.
  ring.Write("one\n\n\ntwo\nthree\n\n\n");
  ring.Write("\n");
  EXPECT_EQ(ring.Snapshot(), (Lines{"one", "two", "three"}));
  Ring tiny(0);  // raised to one slot
  tiny.Write("x\ny");
  // With one slot, the second piece overwrites the first.
  EXPECT_EQ(tiny.Snapshot(), (Lines{"y"}));
}

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("applog-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    saved_ = log::Default();
  }
  void TearDown() override {
    log::SetDefault(saved_);
    // Owner permissions are restored first so the directory can still be removed.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  void Touch(const std::string& name, std::chrono::hours age) {
    std::ofstream(dir_ / name) << "x";
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - age);
  }
  fs::path dir_;
  log::Logger saved_;
};

TEST_F(AppLogTest, PruneTouchesOnlyOldAppLogFiles) {
  Touch("app-old.log", 8 * 24h);
  Touch("app-new.log", 24h);
  // Old, but not named app-*.log, so it is kept.
  Touch("other.log", 365 * 24h);
  // A directory with a matching name and an old time must survive, because Prune skips
  // directories.
  fs::create_directory(dir_ / "app-x.log");
  fs::last_write_time(dir_ / "app-x.log", fs::file_time_type::clock::now() - 30 * 24h);

  Installed s = applog::Setup(dir_.string(), log::Level::Info, 10);
  s.close();
  EXPECT_FALSE(fs::exists(dir_ / "app-old.log"));
  EXPECT_TRUE(fs::exists(dir_ / "app-new.log"));
  EXPECT_TRUE(fs::exists(dir_ / "other.log"));
  EXPECT_TRUE(fs::is_directory(dir_ / "app-x.log"));
}

TEST_F(AppLogTest, RecordsReachRingAndDailyFile) {
  Installed s = applog::Setup(dir_.string(), log::Level::Info, 800);
  log::Default().With({{"component", "app"}}).Info("启动", {{"version", "0.0.1"}});
  // Debug is below Info, so only the Info record and the record after close reach the ring: two
  // lines.
  log::Default().Debug("below the level");
  s.close();
  log::Default().Info("after close: ring only");

  Lines ring = s.ring->Snapshot();
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_NE(ring[0].find("level=INFO msg=启动 component=app version=0.0.1"), std::string::npos);

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path());
  // Only today's file exists: "app-", eight date digits and ".log" make sixteen characters.
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("app-") && name.ends_with(".log") && name.size() == 16) << name;
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(files[0]);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The file holds only the first record, because the debug one was filtered and the third came
  // after close.
  EXPECT_EQ(content, ring[0] + "\n");
}

TEST_F(AppLogTest, MissingDirectoryStillFillsTheRing) {
  // The directory is never created, so the file fails to open and only the ring receives the
  // warning.
  Installed s = applog::Setup((dir_ / "does" / "not" / "exist").string(), log::Level::Info, 5);
  log::Default().Warn("still here");
  s.close();
  EXPECT_EQ(s.ring->Snapshot().size(), 1u);
}

}  // namespace
}  // namespace velmora::applog
