/*
 * Tests the supervisor's helpers and its whole start and stop cycle. RingBuffer, firstErrorLine,
 * allocatePorts and randomSecret are checked everywhere. The SupervisorTest cases run only when
 * VELMORA_FAKE_CORE names a core executable: its behaviour is chosen by a mode file in the test's
 * home, and each of its runs leaves a "pid port secret" entry in fake-core.runs, which Runs()
 * reads back. Adapter mode goes through InProcessElevator, which runs the host on a thread of this
 * process. The last test needs a real core binary and skips without it.
 */
#include "core/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "core/core_testing.h"
#include "core/host.h"
#include "platform/net.h"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace testing;

// A minimal subscription with no proxies and no rules; every test that expects a successful start
// relies on the rewrite and the core accepting it.
constexpr std::string_view kSubscription = "proxies: []\nrules: []\n";

TEST(RingBufferTest, KeepsTheLastLinesOldestFirst) {
  // Counts sit around the capacity of 500: empty, one, one short, exactly full, one over, and
  // several wraps, so both the unfilled and the wrapped snapshot paths are checked.
  for (size_t pushed : {0u, 1u, 499u, 500u, 501u, 1234u}) {
    SCOPED_TRACE(pushed);
    RingBuffer ring;
    for (size_t i = 0; i < pushed; ++i) ring.push(std::to_string(i));
    auto snap = ring.snapshot();
    size_t kept = std::min<size_t>(pushed, RingBuffer::kCapacity);
    ASSERT_EQ(snap.size(), kept);
    // For example, 501 pushes keep 500 lines, so snap[0] is "1" (501 - 500 + 0) and snap[499] is
    // "500".
    for (size_t i = 0; i < kept; ++i) EXPECT_EQ(snap[i], std::to_string(pushed - kept + i));
  }
}

TEST(FirstErrorLineTest, FindsTheReason) {
  // The first error line wins over later error lines and over info lines. The msg= value is
  // trimmed and all surrounding quotes are dropped. An error line without msg= comes back whole,
  // but trimmed. With no error line, the last non-empty line is used, trimmed. Empty or blank
  // output gives the fixed text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"level=info msg=start\ntime=x level=error msg=\"proxy 0: missing server\"\nlevel=error msg=second\n",
       "proxy 0: missing server"},
      {"level=error   msg=  \"\"quoted twice\"\"  \n", "quoted twice"},
      {"  level=error without a message  \n", "level=error without a message"},
      {"first\n  last words  \n\n   \n", "last words"},
      {"", "内核未给出原因"},
      {" \n\t\n", "内核未给出原因"},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(firstErrorLine(output), want) << output;
}

TEST(AllocatePortsTest, NeedsTwoDifferentPorts) {
  // Yields the listed ports in turn, then repeats the last one forever; the shared index keeps the
  // position across copies of the lambda.
  auto fromList = [](std::vector<int> ports) {
    auto i = std::make_shared<size_t>(0);
    return [ports, i]() -> Result<int> { return ports[std::min((*i)++, ports.size() - 1)]; };
  };
  // The repeated 7s are passed over until a different port appears, giving (7, 9). A source stuck
  // on one port ends in an error instead of looping.
  auto ok = allocatePorts(fromList({7, 7, 7, 9}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::make_pair(7, 9));
  auto repeated = allocatePorts(fromList({7}));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().Message(), "core: 连续拿到重复端口 7");
  // A failing source's error is passed through unchanged.
  auto failing = allocatePorts([]() -> Result<int> { return Fail(Error::New("core: 申请空闲端口失败: x")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "core: 申请空闲端口失败: x");
}

TEST(RandomSecretTest, FortyEightFreshHexDigits) {
  auto a = randomSecret(), b = randomSecret();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, MatchesRegex("[0-9a-f]{48}"));
  // Two draws of 48 hex digits should never match; equal values would point to a fixed or unseeded
  // source.
  EXPECT_NE(*a, *b);
}

#ifdef VELMORA_FAKE_CORE

// One fake core per test, its behaviour chosen by a file in its home.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own home named after the test, plus the geoip file that is passed to the
    // supervisor as geoipSrc.
    home_ = FreshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(home_ / "geoip.metadb") << "geoip";
  }
  void TearDown() override {
    // The supervisor is destroyed before its home is removed, so its destructor stops the core and
    // joins its tasks while the files still exist.
    sup_.reset();
    fs::remove_all(home_);
  }
  Supervisor& Make(const std::string& exe = VELMORA_FAKE_CORE, std::shared_ptr<platform::Elevator> elevator = nullptr) {
    // Logs at debug level into sink_, so tests can assert on the supervisor's messages.
    sup_ = std::make_unique<Supervisor>(exe, home_.string(), (home_ / "config.yaml").string(),
                                        (home_ / "geoip.metadb").string(), log::Logger(sink_, log::Level::Debug),
                                        std::move(elevator));
    return *sup_;
  }
  // Written before Start, so the next core run picks up the behaviour.
  void Mode(const std::string& mode) { std::ofstream(home_ / "fake-core.mode") << mode; }
  struct Run {
    int pid;
    int port;
    std::string secret;
  };
  // Parses whitespace-separated pid, port and secret triples, one per core run, in start order.
  std::vector<Run> Runs() {
    std::vector<Run> runs;
    std::istringstream in(ReadFile(home_ / "fake-core.runs"));
    Run r;
    while (in >> r.pid >> r.port >> r.secret) runs.push_back(r);
    return runs;
  }

  fs::path home_;
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  std::unique_ptr<Supervisor> sup_;
};

TEST_F(SupervisorTest, StartPublishesTheEndpointAndStopEndsTheCore) {
  Supervisor& s = Make();
  // Start returns an empty Error on success, hence ASSERT_FALSE.
  ASSERT_FALSE(s.Start(Background(), kSubscription, {}));
  EXPECT_TRUE(s.Running());
  auto [port, secret] = s.Endpoint();
  EXPECT_THAT(secret, MatchesRegex("[0-9a-f]{48}"));
  EXPECT_GT(s.MixedPort(), 0);
  EXPECT_NE(s.MixedPort(), port);
  // The controller must accept connections as soon as Start returns, since Start waits for it to
  // be ready.
  EXPECT_TRUE(platform::DialLoopback(port, std::chrono::seconds(5)));
  // The written config may be read and written by its owner only.
  EXPECT_EQ(fs::status(home_ / "config.yaml").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  // The core was given the same port and secret that Endpoint publishes.
  EXPECT_EQ(runs[0].port, port);
  EXPECT_EQ(runs[0].secret, secret);
  EXPECT_THAT(sink_->All(), HasSubstr("内核已启动"));

  // A second Start while the core runs is refused; no second core is launched.
  Error again = s.Start(Background(), kSubscription, {});
  EXPECT_TRUE(again.SameAs(kErrAlreadyRunning));

  s.Stop();
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(s.Endpoint(), std::make_pair(0, std::string()));
  EXPECT_EQ(s.MixedPort(), 0);
  EXPECT_TRUE(WaitFor([&] { return !Alive(runs[0].pid); }));

  sink_->Clear();
  s.Stop();  // nothing runs: nothing to say
  EXPECT_EQ(sink_->All(), "");
}

TEST_F(SupervisorTest, CoreKilledFromOutsideLeavesNoEndpoint) {
  Supervisor& s = Make();
  ASSERT_FALSE(s.Start(Background(), kSubscription, {}));
  // Killed without Stop: the supervisor has to notice the exit by itself and clear the endpoint
  // and mixed port.
  KillHard(Runs().at(0).pid);
  EXPECT_TRUE(WaitFor([&] { return !s.Running(); }));
  EXPECT_EQ(s.Endpoint(), std::make_pair(0, std::string()));
  EXPECT_EQ(s.MixedPort(), 0);
  EXPECT_TRUE(WaitFor([&] { return sink_->All().find("内核进程已退出") != std::string::npos; }));
  // The exit message includes the reason the process ended.
  EXPECT_THAT(sink_->All(), HasSubstr("signal: killed"));
}

TEST_F(SupervisorTest, RejectedConfigurationFailsOnce) {
  struct Case {
    std::string name;
    std::string mode;
    std::string subscription;
    std::string message;
  };
  // One case fails in the rewrite (a YAML list is not a mapping), the other in the core's own
  // check. Both wrap kErrConfigRejected, are not retried, log no start-failure line and record no
  // core run.
  const std::vector<Case> cases = {
      {"rewrite", "normal", "- a list\n- not a mapping\n",
       "core: 内核拒绝了这份配置: " + kErrNotClashConfig.Message()},
      {"core check", "reject", std::string(kSubscription), "core: 内核拒绝了这份配置: proxy 0: missing server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mode(c.mode);
    sink_->Clear();
    Supervisor& s = Make();
    Error err = s.Start(Background(), c.subscription, {});
    EXPECT_TRUE(Is(err, kErrConfigRejected));
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_THAT(sink_->All(), ::testing::Not(HasSubstr("内核启动未成功")));
    EXPECT_TRUE(Runs().empty());
    EXPECT_FALSE(s.Running());
  }
}

TEST_F(SupervisorTest, SilentCoreIsTriedThreeTimesThenAStartWorks) {
  // In this mode the core never gets its controller ready, so every attempt times out.
  Mode("silent");
  Supervisor& s = Make();
  Error err = s.Start(Background(), kSubscription, {});
  ASSERT_TRUE(err);
  // The message gives the retry count of 3 and the controller port that never became ready.
  EXPECT_THAT(err.Message(), MatchesRegex("core: 内核启动失败（已重试 3 次）: core: 控制接口 [0-9]+ 未能就绪"));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 3u);
  std::set<int> ports;
  std::set<std::string> secrets;
  for (const Run& r : runs) {
    ports.insert(r.port);
    secrets.insert(r.secret);
    EXPECT_TRUE(WaitFor([&] { return !Alive(r.pid); })) << r.pid;
  }
  // Each attempt drew a fresh port and a fresh secret, and the WaitFor above checked that every
  // attempt's process ended.
  EXPECT_EQ(ports.size(), 3u);
  EXPECT_EQ(secrets.size(), 3u);
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(s.Endpoint(), std::make_pair(0, std::string()));

  // After three failed attempts the same supervisor still starts normally, so no state from the
  // failures remains.
  Mode("normal");
  ASSERT_FALSE(s.Start(Background(), kSubscription, {}));
  EXPECT_TRUE(s.Running());
}

TEST_F(SupervisorTest, RecentLogKeepsTheLast500Lines) {
  Mode("chatty");
  Supervisor& s = Make();
  ASSERT_FALSE(s.Start(Background(), kSubscription, {}));
  ASSERT_TRUE(WaitFor([&] {
    auto log = s.RecentLog();
    return !log.empty() && log.back().find("RESTful API") != std::string::npos;
  }));
  auto log = s.RecentLog();
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log.front(), "line 102");
  EXPECT_EQ(log[498], "line 600");
}

// Runs the host in this process, as an accepted prompt would in a new one.
class InProcessElevator : public platform::Elevator {
 public:
  // Running and WaitFor follow the done signal; the destructor joins the thread, so destroying a
  // Host waits for RunHost to return.
  struct Host : platform::ElevatedProcess {
    std::thread thread;
    Signal done;
    ~Host() override { thread.join(); }
    int Pid() const override { return 1; }
    bool Running() override { return !done.Closed(); }
    bool WaitFor(Duration d) override { return done.WaitFor(d); }
  };
  Result<std::unique_ptr<platform::ElevatedProcess>> Start(const Context&, const std::string&,
                                                           const std::vector<std::string>& args) override {
    // Counts every call, dismissed ones included, so the retry count can be checked.
    ++starts;
    if (dismiss) return Fail(platform::kErrElevationDismissed);
    // The supervisor's arguments are parsed the way a real host would parse them; arguments that
    // do not select host mode fail the start.
    auto [options, hostMode] = ParseHostArgs(args);
    if (!hostMode) return Fail(Error::New("not host mode"));
    auto host = std::make_unique<Host>();
    Host* h = host.get();
    // The host runs on its own thread; done is closed once RunHost returns, whatever its result.
    h->thread = std::thread([h, options] {
      (void)RunHost(options);
      h->done.Close();
    });
    return std::unique_ptr<platform::ElevatedProcess>(std::move(host));
  }
  bool dismiss = false;
  int starts = 0;
};

TEST_F(SupervisorTest, AdapterModeRunsTheCoreUnderTheHost) {
  const fs::path core = home_ / platform::ExecutableName("mihomo");
  fs::copy_file(VELMORA_FAKE_CORE, core);
  Mode("chatty");
  auto elevator = std::make_shared<InProcessElevator>();
  Supervisor& s = Make(core.string(), elevator);
  // Non-empty TUN options select adapter mode, so the core is started through the elevator instead
  // of directly.
  ASSERT_FALSE(s.Start(Background(), kSubscription, StartOptions{.TUN = DefaultTUNOptions()}));
  EXPECT_TRUE(s.Running());
  EXPECT_GT(s.Endpoint().first, 0);
  // The core's output reaches the ring through core.log.
  EXPECT_TRUE(WaitFor([&] {
    auto log = s.RecentLog();
    return !log.empty() && log.back().find("RESTful API") != std::string::npos;
  }));
  // The pid comes from the runs file, since the elevated process here always reports pid 1.
  int pid = Runs().at(0).pid;
  s.Stop();
  EXPECT_FALSE(s.Running());
  EXPECT_THAT(sink_->All(), HasSubstr("提权内核已停止"));
  EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }));
  // After Stop, no file named after the stop event is left in the home.
  EXPECT_FALSE(fs::exists(home_ / Supervisor::stopEventName()));

  // A second start resets the event first, so the new host keeps running;
  // a core that ends by itself ends the host and clears the state.
  ASSERT_FALSE(s.Start(Background(), kSubscription, StartOptions{.TUN = DefaultTUNOptions()}));
  // Killing the second run's core ends its host; the exit watcher then clears Running and the
  // endpoint.
  KillHard(Runs().at(1).pid);
  EXPECT_TRUE(WaitFor([&] { return !s.Running(); }));
  EXPECT_EQ(s.Endpoint().first, 0);
  EXPECT_THAT(sink_->All(), HasSubstr("提权内核已退出"));
}

TEST_F(SupervisorTest, DismissedPromptIsAFailedAttempt) {
  auto elevator = std::make_shared<InProcessElevator>();
  elevator->dismiss = true;
  Supervisor& s = Make(VELMORA_FAKE_CORE, elevator);
  Error err = s.Start(Background(), kSubscription, StartOptions{.TUN = DefaultTUNOptions()});
  // A dismissed prompt counts as a failed attempt: three prompts, then kErrUserCancelled inside
  // the retry message.
  EXPECT_TRUE(Is(err, kErrUserCancelled));
  EXPECT_EQ(err.Message(), "core: 内核启动失败（已重试 3 次）: core: 用户取消了管理员授权");
  EXPECT_EQ(elevator->starts, 3);
  EXPECT_FALSE(s.Running());
}

#endif  // VELMORA_FAKE_CORE

TEST(StandinCoreTest, StartsAndStops) {
  // Needs the core binary at VELMORA_STANDIN_CORE and skips when it is absent.
  if (!fs::exists(VELMORA_STANDIN_CORE)) GTEST_SKIP() << "stand-in core not built";
  fs::path home = FreshDir("standin");
  std::ofstream(home / "geoip.metadb") << "geoip";
  Supervisor s(VELMORA_STANDIN_CORE, home.string(), (home / "config.yaml").string(), (home / "geoip.metadb").string());
  Error err = s.Start(Background(), kSubscription, {});
  ASSERT_FALSE(err) << err.Message();
  // Both the controller port and the mixed port accept connections, so the core serves both.
  EXPECT_TRUE(platform::DialLoopback(s.Endpoint().first, std::chrono::seconds(5)));
  EXPECT_TRUE(platform::DialLoopback(s.MixedPort(), std::chrono::seconds(5)));
  s.Stop();
  EXPECT_FALSE(s.Running());
  // This test has no fixture, so it removes its home itself, after Stop has ended the core.
  fs::remove_all(home);
}

}  // namespace
}  // namespace velmora::core
