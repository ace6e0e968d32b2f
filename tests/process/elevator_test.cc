/*
 * Drives the elevator through a fake pkexec placed first on PATH, whose script stands for the
 * user's answer to the prompt. The default host records its arguments one per line, prints a line
 * and then sleeps, so a started host stays running. Each test changes PATH for the whole process
 * and restores it in TearDown.
 */
#include "platform/elevator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fake pkexec first on PATH stands in for the user's answer to the prompt.
class ElevatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / "elevator";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_path_ = std::getenv("PATH");
    // Prepending puts the fake pkexec ahead of any real one.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    Script("host", "printf '%s\\n' \"$@\" > \"" + (dir_ / "args").string() +
                       "\"\necho velmora-elevated-started\nexec sleep 300");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void Script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // owner_all makes the script executable.
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string Host() const { return (dir_ / "host").string(); }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(ElevatorTest, AcceptedPromptRunsTheHostWithItsArguments) {
  // A pkexec that runs its own arguments stands for an accepted prompt.
  Script("pkexec", "exec \"$@\"");
  auto p = NewElevator()->Start(Background(), Host(), {"--core-host", "--dir=/a dir/with space", "--log="});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE((*p)->Running());
  EXPECT_GT((*p)->Pid(), 0);
  std::ifstream in(dir_ / "args");
  std::string args((std::istreambuf_iterator<char>(in)), {});
  // One argument per line shows that the space and the empty value reached the host as separate
  // arguments.
  EXPECT_EQ(args, "--core-host\n--dir=/a dir/with space\n--log=\n");
}

TEST_F(ElevatorTest, PromptFailures) {
  struct Case {
    std::string name;
    std::string pkexec;
    std::string host;  // empty: the default host script
    bool dismissed;
    std::vector<std::string> in_message;
  };
  // Exit 126 is reported as dismissed. Other failures carry the stderr and exit status of pkexec
  // or of the host.
  const std::vector<Case> cases = {
      {"dismissed", "exit 126", "", true, {}},
      {"not authorized",
       "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
       "",
       false,
       {"Not authorized", "exit status 127"}},
      {"host fails before it runs", "exec \"$@\"", "echo 'core-host: 参数不完整' >&2; exit 1", false,
       {"core-host: 参数不完整", "exit status 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script("pkexec", c.pkexec);
    if (!c.host.empty()) Script("failing-host", c.host);
    // An empty host field means the default host script is used.
    auto p = NewElevator()->Start(Background(), c.host.empty() ? Host() : (dir_ / "failing-host").string(), {});
    ASSERT_FALSE(p);
    EXPECT_EQ(Is(p.error(), kErrElevationDismissed), c.dismissed) << p.error().Message();
    for (const std::string& part : c.in_message) EXPECT_THAT(p.error().Message(), HasSubstr(part));
  }
}

TEST_F(ElevatorTest, CancelledWhileThePromptIsOpen) {
  // A prompt that never returns. Cancelling the context must end Start with kErrCanceled.
  Script("pkexec", "exec sleep 300");
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto p = NewElevator()->Start(ctx, Host(), {});
  canceller.join();
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), kErrCanceled));
}

}  // namespace
}  // namespace velmora::platform
