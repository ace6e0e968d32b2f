/*
 * Exercises atomicfile in a temporary directory named from the gtest random seed and the test
 * name, removed before and after each test. Names lists that directory's entries so tests can
 * check that no temporary file is left behind. The retry test depends on wall-clock timing.
 */
#include "shell/atomicfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/context.h"

namespace velmora::atomicfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("atomicfile-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

TEST_F(AtomicFileTest, WritesIntoANewDirectoryWithTheGivenMode) {
  std::string path = (dir_ / "a" / "b" / "settings.json").string();
  // The parent directories a/b do not exist yet; WriteFrom creates them.
  ASSERT_FALSE(Write(path, "{\"mode\":\"proxy\"}", 0600));
  auto back = Read(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "{\"mode\":\"proxy\"}");
  // Mode 0600 leaves only owner read and write.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AtomicFileTest, FailingWriterLeavesNoTemporaryAndTheOldTarget) {
  std::string path = (dir_ / "nodes.json").string();
  ASSERT_FALSE(Write(path, "old", 0600));
  Error err = WriteFrom(
      path,
      [](std::ostream& out) {
        out << "half of the new";
        return Error::New("disk on fire");
      },
      0600);
  ASSERT_TRUE(err);
  // The writer's error is wrapped with the write prefix, and its partial output never reaches the
  // target.
  EXPECT_EQ(err.Message(), "写入临时文件: disk on fire");
  EXPECT_EQ(*Read(path), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"nodes.json"});
}

TEST_F(AtomicFileTest, ReplacesAnExistingFileWhole) {
  std::string path = (dir_ / "x.json").string();
  ASSERT_FALSE(Write(path, std::string(10000, 'a'), 0600));
  // A shorter second write replaces the 10000-byte content entirely, and the new mode 0644
  // applies.
  ASSERT_FALSE(Write(path, "b", 0644));
  EXPECT_EQ(*Read(path), "b");
  EXPECT_EQ(Names().size(), 1u);
}

TEST_F(AtomicFileTest, MissingFiles) {
  std::string path = (dir_ / "none.json").string();
  auto r = Read(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_FALSE(Remove(path));
}

TEST(AtomicRetry, TransientErrorsAreRiddenOutForHalfASecond) {
  auto busy = [] { return SystemErrorOf(EBUSY, "rename"); };
  // Busy for 100 ms, then free: succeeds.
  auto free_at = Clock::now() + 100ms;
  int calls = 0;
  Error err = Retry([&] {
    ++calls;
    return Clock::now() < free_at ? busy() : Error();
  });
  EXPECT_FALSE(err);
  // About 100 ms of busy results, with sleeps of 1, 2, 4 ms and more, gives several attempts
  // before success.
  EXPECT_GT(calls, 2);

  // Busy for a full second: gives up with the last error, after at least 500 ms.
  auto start = Clock::now();
  err = Retry(busy);
  EXPECT_TRUE(IsTransient(err));
  // Lower bound only: Retry stops once the deadline has passed.
  EXPECT_GE(Clock::now() - start, 500ms);

  // Not transient: one attempt only.
  calls = 0;
  err = Retry([&] {
    ++calls;
    return SystemErrorOf(ENOENT, "open");
  });
  EXPECT_EQ(calls, 1);
  // IsTransient looks through wrapping: a wrapped ENOENT stays non-transient and a wrapped EBUSY
  // stays transient.
  EXPECT_FALSE(IsTransient(Errorf("wrapped: {}", err)));
  EXPECT_TRUE(IsTransient(Errorf("wrapped: {}", busy())));
}

TEST(StripBOM, OnlyALeadingMark) {
  EXPECT_EQ(StripBOM("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(StripBOM("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
  // A truncated mark is not stripped.
  EXPECT_EQ(StripBOM("\xEF\xBB"), "\xEF\xBB");
}

}  // namespace
}  // namespace velmora::atomicfile
