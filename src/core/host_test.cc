/*
 * Tests the host's argument handling and its runtime. It checks ParseHostArgs against HostArgs and
 * odd spellings, validate against incomplete or out-of-directory paths, noteToLog's line format
 * and joinArgs' quoting. Under VELMORA_FAKE_CORE, RunHostTest copies a fake core into a fresh
 * directory and runs RunHost on its own thread, with a sleep process as the parent. It then checks
 * each way the host ends, and that refused arguments start nothing.
 */
#include "core/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/core_testing.h"
#include "core/supervisor.h"
#include "platform/named_event.h"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace testing;

TEST(ParseHostArgsTest, HostModeAndValues) {
  struct Case {
    std::vector<std::string> args;
    bool host;
  };
  // Any mix of leading dashes and slashes, in any letter case, selects host mode. The word itself
  // must match exactly, and the flag counts anywhere in the list.
  const std::vector<Case> modes = {
      {{"--core-host"}, true}, {{"-core-host"}, true},  {{"/CORE-HOST"}, true},   {{"Core-Host"}, true},
      {{"-/-core-host"}, true}, {{"core-hosts"}, false}, {{"--core-host=1"}, false}, {{}, false},
      {{"cleanup", "--core-host"}, true},
  };
  for (const Case& c : modes) {
    EXPECT_EQ(ParseHostArgs(c.args).second, c.host) << (c.args.empty() ? "" : c.args.back());
  }

  // --CORE= is skipped because value prefixes are case-sensitive, --unknown=1 is ignored, and the
  // second --dir replaces the first.
  auto [o, host] = ParseHostArgs({"--core-host", "--parent-pid=12", "--CORE=/ignored", "--core=/a/mihomo",
                                  "--dir=/a", "--config=/a/c.yaml", "--log=/a/core.log", "--stop-event=E",
                                  "--dir=/b", "--unknown=1"});
  EXPECT_TRUE(host);
  EXPECT_EQ(o.ParentPID, 12);
  EXPECT_EQ(o.Core, "/a/mihomo");
  EXPECT_EQ(o.Dir, "/b");  // later ones win
  EXPECT_EQ(o.ConfigPath, "/a/c.yaml");
  EXPECT_EQ(o.LogPath, "/a/core.log");
  EXPECT_EQ(o.StopEvent, "E");

  // Malformed numbers give 0 rather than a partial value such as 12 from 12x.
  for (const std::string bad : {"--parent-pid=abc", "--parent-pid=12x", "--parent-pid="}) {
    EXPECT_EQ(ParseHostArgs({bad}).first.ParentPID, 0) << bad;
  }
}

TEST(ParseHostArgsTest, ReadsWhatHostArgsWrites) {
  auto args = HostArgs(42, "/d/mihomo", "/d", "/d/config.yaml", "/d/core.log", "Velmora_CoreStop_42");
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "--core-host");
  auto [o, host] = ParseHostArgs(args);
  EXPECT_TRUE(host);
  EXPECT_EQ(o.ParentPID, 42);
  EXPECT_EQ(o.Core, "/d/mihomo");
  EXPECT_EQ(o.Dir, "/d");
  EXPECT_EQ(o.ConfigPath, "/d/config.yaml");
  EXPECT_EQ(o.LogPath, "/d/core.log");
  EXPECT_EQ(o.StopEvent, "Velmora_CoreStop_42");
}

TEST(ValidateTest, RefusesUnsafeOrIncompleteArguments) {
  const std::string exe = platform::ExecutableName("mihomo");
  auto opts = [&](std::string core, std::string config = "/d/config.yaml", std::string log = "/d/core.log") {
    return HostOptions{1, std::move(core), "/d", std::move(config), std::move(log), "E"};
  };
  struct Case {
    std::string name;
    HostOptions options;
    std::string error;  // empty: accepted
  };
  std::string upper = exe;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Messages show normalized paths, so /d/sub/../../etc/<exe> is reported as /etc/<exe>. A log
  // equal to the directory is refused, because only paths strictly below it pass.
  const std::vector<Case> cases = {
      {"accepted", opts("/d/" + exe), ""},
      {"capital name inside", opts("/d/" + upper), ""},
      {"no log", opts("/d/" + exe, "/d/config.yaml", ""), ""},
      {"no parent", HostOptions{0, "/d/" + exe, "/d", "/d/c", "", ""}, "core-host: 缺少父进程 PID"},
      {"negative parent", HostOptions{-3, "/d/" + exe, "/d", "/d/c", "", ""}, "core-host: 缺少父进程 PID"},
      {"no core", HostOptions{1, "", "/d", "/d/c", "", ""}, "core-host: 参数不完整"},
      {"no dir", HostOptions{1, "/d/" + exe, "", "/d/c", "", ""}, "core-host: 参数不完整"},
      {"no config", HostOptions{1, "/d/" + exe, "/d", "", "", ""}, "core-host: 参数不完整"},
      {"climbs out", opts("/d/sub/../../etc/" + exe), "core-host: 拒绝执行工作目录之外的程序: /etc/" + exe},
      {"sibling", opts("/dx/" + exe), "core-host: 拒绝执行工作目录之外的程序: /dx/" + exe},
      {"other name", opts("/d/sh"), "core-host: 拒绝执行 sh"},
      {"dir itself", opts("/d/"), "core-host: 拒绝执行工作目录之外的程序: /d/"},
      {"config outside", opts("/d/" + exe, "/d/../etc/shadow"), "core-host: 拒绝使用工作目录之外的配置文件: /etc/shadow"},
      {"log outside", opts("/d/" + exe, "/d/config.yaml", "/etc/passwd"), "core-host: 拒绝写入工作目录之外的日志: /etc/passwd"},
      {"log is the dir", opts("/d/" + exe, "/d/config.yaml", "/d"), "core-host: 拒绝写入工作目录之外的日志: /d"},
  };
  // Each case is copied because validate rewrites the options it checks.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    Error err = validate(c.options);
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(ValidateTest, MakesRelativePathsAbsolute) {
  // Relative paths resolve against the current directory and are stored back absolute.
  HostOptions o{1, "core/" + platform::ExecutableName("mihomo"), "core", "core/config.yaml", "", ""};
  ASSERT_FALSE(validate(o));
  EXPECT_TRUE(fs::path(o.Dir).is_absolute());
  EXPECT_EQ(fs::path(o.Core), fs::current_path() / "core" / platform::ExecutableName("mihomo"));
}

TEST(NoteToLogTest, AppendsALineInTheCoresErrorFormat) {
  fs::path dir = FreshDir("note");
  const std::string log = (dir / "core.log").string();
  // The log already holds a line, so the note must be appended rather than replace it.
  std::ofstream(log) << "earlier\n";
  noteToLog(log, "core-host: 停止事件名无效: bad \"name\"");
  // An empty path writes nothing, so "ignored" must not appear anywhere.
  noteToLog("", "ignored");
  std::string all = ReadFile(log);
  // Both the timestamp and the message are quoted, with the message's own quotes
  // backslash-escaped.
  EXPECT_THAT(all, MatchesRegex("earlier\ntime=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{2}:[0-9]{2})\" "
                                "level=error msg=\"core-host: 停止事件名无效: bad \\\\\"name\\\\\"\"\n"));
  // The client's error extraction must find the noted line the way it finds the core's own.
  EXPECT_EQ(firstErrorLine(all), "core-host: 停止事件名无效: bad \\\"name\\");
  fs::remove_all(dir);
}

TEST(JoinArgsTest, WindowsQuoting) {
  // Plain arguments pass unchanged, and a trailing backslash is doubled before the closing quote.
  // An empty argument becomes two quotes, and a backslash before a quote becomes three. A tab
  // forces quoting like a space.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--core-host", "--dir=C:\\Users\\a"}, "--core-host --dir=C:\\Users\\a"},
      {{"--dir=C:\\My Dir\\"}, "\"--dir=C:\\My Dir\\\\\""},
      {{""}, "\"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a\\\"b"}, "a\\\\\\\"b"},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(joinArgs(args), want) << want;
}

#ifdef VELMORA_FAKE_CORE

// The host run directly, as the elevated copy would run it.
class RunHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, named after the test and removed in TearDown. The fake
    // core is copied in under the executable name validate insists on.
    dir_ = FreshDir(std::string("host-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    core_ = dir_ / platform::ExecutableName("mihomo");
    fs::copy_file(VELMORA_FAKE_CORE, core_);
    std::ofstream(dir_ / "config.yaml") << "external-controller: 127.0.0.1:" << FreePort() << "\nsecret: s\n";
    // A long sleep process plays the client, so a test can end it the way the client would exit.
    parent_ = Sleeper();
  }
  void TearDown() override {
    if (parent_) parent_->Kill();
    fs::remove_all(dir_);
  }
  static int FreePort() { return *freeLoopbackPort(); }
  static std::unique_ptr<platform::ChildProcess> Sleeper() {
    platform::ProcessOptions o;
    o.program = "/bin/sleep";
    o.args = {"300"};
    return std::move(*platform::ChildProcess::Start(o));
  }
  HostOptions Options(std::string stopEvent = "Velmora_CoreStop_test") {
    return HostOptions{parent_->Pid(), core_.string(), dir_.string(), (dir_ / "config.yaml").string(),
                       (dir_ / "core.log").string(), std::move(stopEvent)};
  }
  std::future<Error> Run(HostOptions o) {
    // RunHost blocks until shutdown, so it runs on its own thread with a copy of the options.
    return std::async(std::launch::async, [o] { return RunHost(o); });
  }
  int CorePid() {
    int pid = 0;
    // Waits until fake-core.runs holds a positive number, read as the pid of the running core.
    WaitFor([&] { return (pid = std::atoi(ReadFile(dir_ / "fake-core.runs").c_str())) > 0; });
    return pid;
  }
  static bool Ends(std::future<Error>& f) {
    // The bound turns a host that never ends into a failed test instead of a hang.
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }

  fs::path dir_, core_;
  std::unique_ptr<platform::ChildProcess> parent_;
};

TEST_F(RunHostTest, StopEventSetBeforeTheHostOpensIt) {
  // The old line shows whether RunHost truncates the log when it starts.
  std::ofstream(dir_ / "core.log") << "from an earlier run\n";
  auto event = platform::NamedEvent::Open(dir_.string(), "Velmora_CoreStop_test");
  // The event is set before the host starts, so the host must find it already signalled and end at
  // once.
  ASSERT_FALSE(event->Set());
  auto host = Run(Options());
  ASSERT_TRUE(Ends(host));
  EXPECT_FALSE(host.get());
  // Each run starts a fresh log.
  EXPECT_THAT(ReadFile(dir_ / "core.log"), ::testing::Not(HasSubstr("earlier run")));
}

TEST_F(RunHostTest, ParentDeathEndsHostAndCoreEvenWithoutStopEvent) {
  // With no stop event, only the parent or the core can end the host.
  auto host = Run(Options(""));
  int pid = CorePid();
  // After 200 ms the host must still be running, since nothing has asked it to stop.
  EXPECT_EQ(host.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  parent_->Kill();
  parent_->Wait();
  ASSERT_TRUE(Ends(host));
  EXPECT_FALSE(host.get());
  EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }));
}

TEST_F(RunHostTest, CoreExitEndsTheHost) {
  // With the mode file set to crash, the core is expected to exit by itself with its error line in
  // the log, while the host returns no error.
  std::ofstream(dir_ / "fake-core.mode") << "crash";
  auto host = Run(Options());
  ASSERT_TRUE(Ends(host));
  EXPECT_FALSE(host.get());
  EXPECT_THAT(ReadFile(dir_ / "core.log"), HasSubstr("level=error msg=\"boom\""));
}

TEST_F(RunHostTest, ParentAlreadyGoneEndsTheHostAtOnce) {
  // With the parent already reaped, opening its watch fails with no such process, and the host
  // ends at once.
  parent_->Kill();
  parent_->Wait();
  auto host = Run(Options());
  ASSERT_TRUE(Ends(host));
  EXPECT_FALSE(host.get());
}

TEST_F(RunHostTest, BadStopEventNameIsNotedInTheLog) {
  // A name with a path segment is expected to be refused and noted in the log, leaving the host
  // running until the parent is killed.
  auto host = Run(Options("../elsewhere"));
  int pid = CorePid();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ / "core.log").find("core-host: 停止事件名无效: ") != std::string::npos; }));
  parent_->Kill();
  ASSERT_TRUE(Ends(host));
  EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }));
}

TEST_F(RunHostTest, RefusedArgumentsStartNothing) {
  HostOptions o = Options();
  // A log outside the directory is refused before the log is opened or the core is started, so
  // neither file may exist afterwards.
  o.LogPath = (dir_.parent_path() / "outside.log").string();
  Error err = RunHost(o);
  EXPECT_THAT(err.Message(), HasSubstr("core-host: 拒绝写入工作目录之外的日志"));
  EXPECT_FALSE(fs::exists(o.LogPath));
  EXPECT_FALSE(fs::exists(dir_ / "fake-core.runs"));
}

#endif  // VELMORA_FAKE_CORE

}  // namespace
}  // namespace velmora::core
