/*
 * Checks Manager against an in-memory store, a temporary state file and a sink that collects log
 * lines. Each test gets a fresh manager from SetUp, and the table tests call SetUp and TearDown
 * again for each case so every case has its own directory, store and manager. Together the tests
 * pin the order Manager must keep: check the port, read the store, save that first setting to the
 * state file, then write the store. The state file is removed only after a restore succeeds.
 */
#include "sysproxy/sysproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "shell/atomicfile.h"

namespace velmora::sysproxy {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Stands in for the desktop's setting; can be told to fail each step.
class FakeStore : public store {
 public:
  // What read returns. Each successful write replaces it, so a restore shows up here.
  Settings current;
  // Every successful write, in order. A failed write is not recorded.
  std::vector<Settings> writes;
  // Counted before the error check, so failed reads count too.
  int reads = 0;
  // A set error makes that step fail. A default Error means success.
  Error read_err, write_err, notify_err;

  Result<Settings> read() override {
    ++reads;
    if (read_err) return Fail(read_err);
    return current;
  }
  Error write(const Settings& s) override {
    if (write_err) return write_err;
    writes.push_back(s);
    current = s;
    return {};
  }
  Error notify() override { return notify_err; }
};

// Collects the formatted log lines, and mu serialises WriteLine and All.
class LinesSink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    // Ends each line with a newline so a whole log can be searched at once.
    for (auto& l : lines) out += l + "\n";
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed and the test name keep the directories of different tests apart.
    dir = fs::temp_directory_path() / ("sysproxy_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    state = (dir / "sysproxy.json").string();
    fake = std::make_shared<FakeStore>();
    fake->current = user;
    sink = std::make_shared<LinesSink>();
    // Debug level lets every message reach the sink.
    mgr = newWithStore(fake, state, log::Logger(sink, log::Level::Debug));
  }
  void TearDown() override { fs::remove_all(dir); }

  void WriteState(std::string_view bytes) { ASSERT_FALSE(atomicfile::Write(state, bytes, 0600)); }

  // Disabled but with a server and an override, so a restore that drops either field or flips the
  // flag fails the equality checks.
  const Settings user{false, "proxy.corp:3128", "*.corp;intranet"};
  fs::path dir;
  std::string state;
  std::shared_ptr<FakeStore> fake;
  std::shared_ptr<LinesSink> sink;
  std::unique_ptr<Manager> mgr;
};

TEST_F(ManagerTest, EnableRejectsPortsOutOfRangeWithoutTouchingAnything) {
  for (int port : {0, -1, 65536}) {
    Error err = mgr->Enable(port);
    ASSERT_TRUE(err) << port;
    EXPECT_EQ(err.Message(), "sysproxy: 端口不合法: " + std::to_string(port));
  }
  // Zero reads and no state file show that the port is checked before anything else is touched.
  EXPECT_EQ(fake->reads, 0);
  EXPECT_THAT(fake->writes, IsEmpty());
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(mgr->Active());
}

TEST_F(ManagerTest, ReconnectKeepsTheFirstSavedSettingAndDisableRestoresIt) {
  ASSERT_FALSE(mgr->Enable(7890));
  EXPECT_TRUE(mgr->Active());
  EXPECT_EQ(fake->current, (Settings{true, "127.0.0.1:7890", std::string(kBypassList)}));
  // Pins the bypass list's length so that any edit to it is noticed.
  EXPECT_EQ(kBypassList.size(), 182u);
  // Masking with perms::all ignores the file-type bits, so only owner read and write may remain.
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A reconnect moves the server, but the state file still holds the setting from before the first
  // Enable.
  ASSERT_FALSE(mgr->Enable(7891));
  EXPECT_EQ(fake->current.Server, "127.0.0.1:7891");
  auto saved = atomicfile::Read(state);
  ASSERT_TRUE(saved);
  EXPECT_EQ(DecodeState(*saved).value(), user);

  ASSERT_FALSE(mgr->Disable());
  EXPECT_EQ(fake->current, user);
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(mgr->Active());
  EXPECT_THAT(sink->All(), HasSubstr("msg=已保存原始系统代理设置 component=sysproxy was_enabled=false"));
  EXPECT_THAT(sink->All(), HasSubstr("msg=系统代理已启用 component=sysproxy server=127.0.0.1:7891"));
  EXPECT_THAT(sink->All(), HasSubstr("msg=系统代理已恢复 component=sysproxy restored_enabled=false"));
}

TEST_F(ManagerTest, EnableFailures) {
  struct Case {
    const char* name;
    bool fail_read, fail_write;
    const char* message;
    bool state_kept;
  };
  for (const Case& c : std::vector<Case>{
           {"read", true, false, "sysproxy: 读取当前系统代理设置失败: denied", false},
           {"write", false, true, "sysproxy: 写入系统代理设置失败: denied", true},
       }) {
    // Fresh directory, store and manager for this case. The TearDown at the end of the loop
    // removes the directory.
    SetUp();
    if (c.fail_read) fake->read_err = Error::New("denied");
    if (c.fail_write) fake->write_err = Error::New("denied");
    Error err = mgr->Enable(7890);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    // The store's own error stays reachable through the sysproxy prefix.
    EXPECT_TRUE(Is(err, c.fail_read ? fake->read_err : fake->write_err)) << c.name;
    // A failed read leaves no state file. The save comes before the store write, so a failed write
    // leaves the file in place.
    EXPECT_EQ(fs::exists(state), c.state_kept) << c.name;
    EXPECT_FALSE(mgr->Active()) << c.name;
    // What was saved still restores the user's setting once the store works.
    fake->write_err = {};
    // A foreign setting in the store shows whether Disable writes anything. It brings back the
    // user's setting only when a state file was kept.
    fake->current = Settings{true, "127.0.0.1:1", ""};
    ASSERT_FALSE(mgr->Disable()) << c.name;
    EXPECT_EQ(fake->current, (c.state_kept ? user : Settings{true, "127.0.0.1:1", ""})) << c.name;
    TearDown();
  }
}

TEST_F(ManagerTest, EnableAfterAFailedRestoreKeepsTheUsersSavedSetting) {
  // An earlier run enabled the proxy and could not restore it: the state file
  // holds the user's setting while the store still points at a dead port.
  WriteState(EncodeState(user));
  // Saving the store's setting now would record the dead port, so Enable must keep the existing
  // state file instead.
  fake->current = Settings{true, "127.0.0.1:7000", std::string(kBypassList)};
  ASSERT_FALSE(mgr->Enable(7890));
  ASSERT_FALSE(mgr->Disable());
  EXPECT_EQ(fake->current, user);
}

TEST_F(ManagerTest, NotifyFailureIsOnlyLogged) {
  fake->notify_err = Error::New("no listener");
  ASSERT_FALSE(mgr->Enable(7890));
  ASSERT_FALSE(mgr->Disable());
  EXPECT_EQ(fake->current, user);
  // Notify errors are logged, and neither Enable nor Disable fails because of them.
  EXPECT_THAT(sink->All(), HasSubstr("系统代理已写入但通知失败，已运行的程序可能不会立即生效"));
  EXPECT_THAT(sink->All(), HasSubstr("msg=系统代理已恢复但通知失败 component=sysproxy err=\"no listener\""));
}

TEST_F(ManagerTest, DisableWithoutStateFileWritesNothing) {
  ASSERT_FALSE(mgr->Disable());
  EXPECT_THAT(fake->writes, IsEmpty());
  // With no state file, RecoverStale reports false and also writes nothing.
  auto restored = mgr->RecoverStale();
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
  EXPECT_THAT(fake->writes, IsEmpty());
}

TEST_F(ManagerTest, RecoverStaleRestoresWhatTheStateFileHolds) {
  struct Case {
    const char* name;
    std::string file;
    Settings restored;
    bool corrupt;
  };
  // Keys missing from the file fall back to the Settings defaults. Invalid JSON or a wrong type
  // counts as corrupt and restores a disabled proxy with empty fields. The file is removed in
  // every case.
  for (const Case& c : std::vector<Case>{
           {"plain", EncodeState(user), user, false},
           {"byte order mark", "\xEF\xBB\xBF" + EncodeState(user), user, false},
           {"missing keys", "{\"server\":\"a:1\"}", Settings{false, "a:1", ""}, false},
           {"invalid json", "{\"enabled\":tru", Settings{}, true},
           {"wrong type", "{\"enabled\":\"yes\"}", Settings{}, true},
       }) {
    SetUp();
    // The store starts out pointing at the proxy, as after a crash.
    fake->current = Settings{true, "127.0.0.1:7000", std::string(kBypassList)};
    WriteState(c.file);
    auto restored = mgr->RecoverStale();
    ASSERT_TRUE(restored) << c.name << ": " << restored.error().Message();
    EXPECT_TRUE(*restored) << c.name;
    // Exactly one write per recovery.
    ASSERT_EQ(fake->writes.size(), 1u) << c.name;
    EXPECT_EQ(fake->writes[0], c.restored) << c.name;
    EXPECT_FALSE(fs::exists(state)) << c.name;
    EXPECT_THAT(sink->All(), HasSubstr("发现上次未正常退出留下的系统代理设置，正在恢复")) << c.name;
    // The corruption warning appears only in the two corrupt cases.
    EXPECT_EQ(sink->All().find("状态文件损坏，无法还原原始设置，改为关闭代理") != std::string::npos, c.corrupt) << c.name;
    TearDown();
  }
}

TEST_F(ManagerTest, FailedRestoreKeepsStateFileForTheNextAttempt) {
  ASSERT_FALSE(mgr->Enable(7890));
  fake->write_err = Error::New("locked");
  // Disable fails while the store refuses writes. The state file and Active both stay, so a later
  // call can retry.
  Error err = mgr->Disable();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sysproxy: 恢复系统代理设置失败: locked");
  EXPECT_TRUE(fs::exists(state));
  EXPECT_TRUE(mgr->Active());

  // RecoverStale reads the same kept file and fails the same way while writes still fail.
  auto again = mgr->RecoverStale();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), fake->write_err));

  fake->write_err = {};
  // Once writes work, the kept file restores the user's setting and RecoverStale reports true.
  auto restored = mgr->RecoverStale();
  ASSERT_TRUE(restored);
  EXPECT_TRUE(*restored);
  EXPECT_EQ(fake->current, user);
}

}  // namespace
}  // namespace velmora::sysproxy
