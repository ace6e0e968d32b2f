// The cleanup run mode across processes: one process takes the proxy over
// and dies without restoring it; a later process repairs it. GSettings keeps
// the values in a key file under a private config directory, so the user's
// own desktop is never touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include "platform/known_dirs.h"
#include "shell/paths.h"
#include "sysproxy/sysproxy.h"

namespace velmora::sysproxy {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const Settings kUser{false, "proxy.corp:3128", "*.corp"};

class LinesSink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    text += std::string(line) + "\n";
  }
  std::mutex mu;
  std::string text;
};

int RunSelf(const std::string& step, const fs::path& data_dir) {
  std::string cmd = *platform::ExecutablePath() + " " + step + " '" + data_dir.string() + "'";
  return std::system(cmd.c_str());
}

TEST(CleanupTest, RepairsWhatACrashedRunLeftBehind) {
  fs::path data_dir = fs::path(std::getenv("XDG_CONFIG_HOME")).parent_path() / "data";
  fs::create_directories(data_dir);
  ASSERT_EQ(RunSelf("--set-user-setting", data_dir), 0);
  ASSERT_EQ(RunSelf("--enable-and-crash", data_dir), 0);
  ASSERT_TRUE(fs::exists(data_dir / "sysproxy.json"));
  EXPECT_EQ(systemStore().read().value(), (Settings{true, "127.0.0.1:7890", std::string(kBypassList)}));

  paths::Layout layout;
  layout.DataDir = data_dir.string();
  auto sink = std::make_shared<LinesSink>();
  log::Logger logger(sink, log::Level::Info);
  auto restored = RunCleanup(layout, logger);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(systemStore().read().value(), kUser);
  EXPECT_FALSE(fs::exists(data_dir / "sysproxy.json"));
  EXPECT_THAT(sink->text, HasSubstr("level=INFO msg=已恢复系统代理设置\n"));

  auto again = RunCleanup(layout, logger);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_THAT(sink->text, HasSubstr("level=INFO msg=系统代理无需恢复\n"));
}

}  // namespace
}  // namespace velmora::sysproxy

int main(int argc, char** argv) {
  using namespace velmora;
  // The steps of the earlier run, each in its own process; they inherit the
  // private config directory from the test process.
  if (argc == 3 && std::string(argv[1]) == "--set-user-setting") {
    return sysproxy::systemStore().write(sysproxy::kUser) ? 1 : 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--enable-and-crash") {
    paths::Layout layout;
    layout.DataDir = argv[2];
    if (sysproxy::NewDefaultManager(layout)->Enable(7890)) return 1;
    std::_Exit(0);  // no Disable, no destructors: as if the process died
  }

  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("sysproxy_cleanup_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(root / "config");
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(root);
  return rc;
}
