/*
 * Checks Resolve's layout and its two failure messages by pointing environment variables at
 * temporary paths. ScopedEnv sets or unsets a variable. When it is destroyed it puts back the
 * earlier value, or unsets the variable if there was none, so each test leaves the environment as
 * it found it.
 */
#include "shell/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "shell/buildinfo.h"

namespace velmora::paths {
namespace {

namespace fs = std::filesystem;

// Restores one environment variable when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Resolve, CreatesTheLayoutUnderTheDataHome) {
  fs::path home = fs::temp_directory_path() / "paths-test-data";
  fs::remove_all(home);
  // With XDG_DATA_HOME set, the data directory is that path plus the brand ID.
  ScopedEnv data("XDG_DATA_HOME", home.c_str());
  auto l = Resolve();
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->DataDir, (home / buildinfo::Brand().ID).string());
  EXPECT_TRUE(fs::is_directory(l->CoreHomeDir));
  EXPECT_TRUE(fs::is_directory(l->LogDir));
  EXPECT_EQ(l->CoreConfig(), (fs::path(l->CoreHomeDir) / "config.yaml").string());
  EXPECT_EQ(l->SysProxyState(), (fs::path(l->DataDir) / "sysproxy.json").string());
  EXPECT_TRUE(fs::exists(fs::path(l->InstallDir)));
  fs::remove_all(home);
}

TEST(Resolve, FallsBackToHome) {
  fs::path home = fs::temp_directory_path() / "paths-test-home";
  fs::remove_all(home);
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv h("HOME", home.c_str());
  auto l = Resolve();
  ASSERT_TRUE(l) << l.error().Message();
  // Without XDG_DATA_HOME, the data home falls back to HOME/.local/share.
  EXPECT_EQ(l->DataDir, (home / ".local" / "share" / buildinfo::Brand().ID).string());
  fs::remove_all(home);
}

TEST(Resolve, NoDataDirectoryGivesTheSecondMessage) {
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv h("HOME", nullptr);
  // With both variables unset, locating the data directory fails before any directory is made.
  auto l = Resolve();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Message().starts_with("paths: 定位本地数据目录失败: ")) << l.error().Message();
}

TEST(Resolve, UncreatableDirectoryIsNamed) {
  fs::path base = fs::temp_directory_path() / "paths-test-file";
  fs::remove_all(base);
  { std::ofstream(base.string()) << "a file, not a folder"; }
  // A regular file where the data home should be makes creating DataDir fail, and the message
  // names that path.
  ScopedEnv data("XDG_DATA_HOME", base.c_str());
  auto l = Resolve();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Message().starts_with("paths: 创建目录 " + (base / buildinfo::Brand().ID).string() + " 失败: "))
      << l.error().Message();
  fs::remove_all(base);
}

}  // namespace
}  // namespace velmora::paths
