// The real desktop store, on GSettings' in-memory backend so that the user's
// own desktop is never touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "sysproxy/sysproxy.h"

namespace velmora::sysproxy {
namespace {

namespace fs = std::filesystem;

// GSettings picks its backend once, at its first use in the process.
const bool kMemoryBackend = [] { return setenv("GSETTINGS_BACKEND", "memory", 1) == 0; }();

class SystemStoreTest : public ::testing::Test {
 protected:
  // Every test starts from default settings written into the memory backend, since that backend's
  // values persist across the tests in one process.
  void SetUp() override {
    ASSERT_TRUE(kMemoryBackend);
    ASSERT_FALSE(st.write(Settings{}));
  }
  systemStore st;
};

TEST_F(SystemStoreTest, UnsetValuesReadAsDisabledAndEmpty) {
  auto s = st.read();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*s, Settings{});
}

TEST_F(SystemStoreTest, ReadsBackWhatWasWritten) {
  // The cases cover a bypass list with an empty entry, per-protocol server strings, a bracketed
  // IPv6 host, a host without a port, and everything empty. Each must read back unchanged.
  for (const Settings& want : std::vector<Settings>{
           {true, "127.0.0.1:7890", std::string(kBypassList)},
           {false, "proxy.corp:3128", "*.corp;;intranet"},
           {true, "http=a.example:80;socks=b.example:1080", ""},
           {false, "http=a:1;https=a:1;ftp=f:21;socks=a:1", "localhost"},
           {true, "[::1]:8080", ""},
           {true, "proxy.corp", ""},
           {false, "", ""},
       }) {
    ASSERT_FALSE(st.write(want)) << want.Server;
    auto got = st.read();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want) << want.Server;
  }
}

TEST_F(SystemStoreTest, ManagerRestoresTheUsersSettingAfterTwoEnables) {
  const Settings user{false, "proxy.corp:3128", ""};
  ASSERT_FALSE(st.write(user));
  fs::path dir = fs::temp_directory_path() / "sysproxy_gsettings_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The manager gets its own systemStore over the same backend, so st sees what the manager
  // writes.
  auto mgr = newWithStore(std::make_shared<systemStore>(), (dir / "sysproxy.json").string());

  ASSERT_FALSE(mgr->Enable(7890));
  // The second Enable finds the state file already decodable and keeps it. Disable therefore
  // restores the user's setting, not the one written by the first Enable.
  ASSERT_FALSE(mgr->Enable(7891));
  EXPECT_EQ(st.read().value(), (Settings{true, "127.0.0.1:7891", std::string(kBypassList)}));
  ASSERT_FALSE(mgr->Disable());
  EXPECT_EQ(st.read().value(), user);
  fs::remove_all(dir);
}

TEST_F(SystemStoreTest, CorruptStateFileSwitchesTheProxyOff) {
  ASSERT_FALSE(st.write(Settings{true, "127.0.0.1:7000", std::string(kBypassList)}));
  fs::path dir = fs::temp_directory_path() / "sysproxy_gsettings_corrupt";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string state = (dir / "sysproxy.json").string();
  // Writes a state file that cannot be parsed as JSON.
  FILE* f = std::fopen(state.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("not json", f);
  std::fclose(f);

  auto mgr = newWithStore(std::make_shared<systemStore>(), state);
  // Recovery cannot decode the saved setting, so it writes the default Settings, which turns the
  // proxy off. It still deletes the file and reports that something was restored.
  auto restored = mgr->RecoverStale();
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(st.read().value(), Settings{});
  EXPECT_FALSE(fs::exists(state));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::sysproxy
