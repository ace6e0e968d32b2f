/*
 * Runs real shell children to check ChildProcess and its helpers: merged output and exit
 * reporting, group kills, cancellation, releasing a blocked reader, dying with the parent,
 * ProcessWatch and OutputFile. Shell wraps a script for /bin/sh -c, and ReadLine pulls one line
 * from a child's output. Timing rests on short sleeps against children that would otherwise sleep
 * for 300 seconds.
 */
#include "platform/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "test_util.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmora::testing::Alive;
using velmora::testing::WaitFor;

// Output defaults to a pipe so that RunAndCollect and Read can see it.
ProcessOptions Shell(std::string script, ProcessOptions::Output output = ProcessOptions::Output::kPipe) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.output = output;
  return o;
}

// Reads one byte at a time so nothing past the newline is consumed. A read error or the end of
// output returns what was read so far.
std::string ReadLine(ChildProcess& p) {
  std::string line;
  char c;
  while (true) {
    auto n = p.Read(&c, 1);
    if (!n || *n == 0 || c == '\n') return line;
    line += c;
  }
}

TEST(ChildProcessTest, MergesOutputAndReportsExit) {
  struct Case {
    std::string script;
    std::string output;
    std::string err;
  };
  // Stderr lands in the same stream as stdout. A clean exit gives an empty error message, and the
  // other cases name the status or the signal.
  const std::vector<Case> cases = {
      {"echo out; echo err >&2", "out\nerr\n", ""},
      {"echo bye; exit 3", "bye\n", "exit status 3"},
      {"kill -9 $$", "", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = RunAndCollect(Background(), Shell(c.script));
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->output, c.output);
    EXPECT_EQ(run->status.Err().Message(), c.err);
  }
}

TEST(ChildProcessTest, MissingProgramFailsToStart) {
  ProcessOptions o;
  o.program = "/nonexistent/core";
  auto p = ChildProcess::Start(o);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(), HasSubstr("/nonexistent/core"));
}

TEST(ChildProcessTest, KillEndsTheWholeGroupAndOnlyOnce) {
  // The background sleep is a grandchild, and its pid comes back on the first line.
  auto p = ChildProcess::Start(Shell("sleep 300 & echo $!; wait"));
  ASSERT_TRUE(p);
  int grandchild = std::stoi(ReadLine(**p));
  ASSERT_TRUE(Alive(grandchild));
  // A falsy Error means the kill was sent.
  EXPECT_FALSE((*p)->Kill());
  EXPECT_EQ((*p)->Wait().signal, SIGKILL);
  // The grandchild dying shows that the kill reached the whole process group, not only the shell.
  EXPECT_TRUE(WaitFor([&] { return !Alive(grandchild); }));
  // A second kill after Wait reports kErrProcessFinished.
  EXPECT_TRUE((*p)->Kill().SameAs(kErrProcessFinished));
}

TEST(ChildProcessTest, CancelledContextKillsTheRun) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  // The cancel arrives 100 ms in, and RunAndCollect returns kErrCanceled.
  auto run = RunAndCollect(ctx, Shell("exec sleep 300"));
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_TRUE(Is(run.error(), kErrCanceled));
}

TEST(ChildProcessTest, StopReadingReleasesABlockedReader) {
  auto p = ChildProcess::Start(Shell("exec sleep 300"));
  ASSERT_TRUE(p);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*p)->StopReading();
  });
  char buf[16];
  // Blocks here until StopReading, which ends the read with zero bytes rather than an error.
  auto n = (*p)->Read(buf, sizeof buf);
  stopper.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // The child is still running after the reader is released.
  EXPECT_FALSE((*p)->WaitFor(std::chrono::milliseconds(0)).has_value());
}

// The child dies with the client even though the thread that started it
// ended long before.
TEST(ChildProcessTest, ChildDiesWithItsParentProcess) {
  ProcessOptions o;
  // A helper binary that starts a sleeper from a worker thread and prints the sleeper's pid.
  o.program = VELMORA_ORPHAN_PARENT;
  o.output = ProcessOptions::Output::kPipe;
  auto parent = ChildProcess::Start(o);
  ASSERT_TRUE(parent);
  int sleeper = std::stoi(ReadLine(**parent));
  ASSERT_GT(sleeper, 0);
  // Gives the worker thread's end time to take effect before checking the sleeper.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(Alive(sleeper)) << "killed when the starting thread ended";
  ASSERT_FALSE((*parent)->Kill());
  (*parent)->Wait();
  // Killing and reaping the parent takes the sleeper with it.
  EXPECT_TRUE(WaitFor([&] { return !Alive(sleeper); }));
}

TEST(ProcessWatchTest, SeesTheEndOrACancel) {
  auto p = ChildProcess::Start(Shell("exec sleep 300"));
  ASSERT_TRUE(p);
  auto watch = ProcessWatch::Open((*p)->Pid());
  ASSERT_TRUE(watch);
  std::thread killer([&] { (*p)->Kill(); });
  // Wait returns true when the process ends.
  EXPECT_TRUE((*watch)->Wait());
  killer.join();

  auto q = ChildProcess::Start(Shell("exec sleep 300"));
  auto watch2 = ProcessWatch::Open((*q)->Pid());
  ASSERT_TRUE(watch2);
  (*watch2)->Cancel();
  // After Cancel, Wait returns false even though the process has not ended.
  EXPECT_FALSE((*watch2)->Wait());

  (*p)->Wait();
  // Once the child is reaped its pid is gone, so Open fails with ESRCH.
  auto gone = ProcessWatch::Open((*p)->Pid());
  ASSERT_FALSE(gone);
  ASSERT_NE(As<SystemError>(gone.error()), nullptr);
  EXPECT_EQ(As<SystemError>(gone.error())->code, ESRCH);
}

TEST(OutputFileTest, TruncatesAppendsAndRefusesSymlinks) {
  fs::path dir = fs::path(::testing::TempDir()) / "output-file";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "core.log").string();
  std::ofstream(path) << "old\n";

  // Truncate drops the old line, and the append below keeps what was written.
  auto f = OutputFile::Open(path, OutputFile::Mode::kTruncate, 0600);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Write("a\n"));
  f->Close();
  auto g = OutputFile::Open(path, OutputFile::Mode::kAppend, 0600);
  ASSERT_TRUE(g);
  ASSERT_FALSE(g->Write("b\n"));
  g->Close();
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "a\nb\n");

  std::ofstream(dir / "precious") << "keep";
  fs::create_symlink(dir / "precious", dir / "link.log");
  // Opening through a symlink is refused, and the target keeps its four bytes.
  EXPECT_FALSE(OutputFile::Open((dir / "link.log").string(), OutputFile::Mode::kTruncate, 0600));
  EXPECT_EQ(fs::file_size(dir / "precious"), 4u);

  // Output of a child lands in the file.
  auto out = OutputFile::Open(path, OutputFile::Mode::kTruncate, 0600);
  // Both stdout and stderr of the child go to the file.
  ProcessOptions o = Shell("echo to-file; echo err-to-file >&2", ProcessOptions::Output::kFile);
  o.output_file = &*out;
  auto p = ChildProcess::Start(o);
  ASSERT_TRUE(p);
  (*p)->Wait();
  std::ifstream in2(path);
  std::string written((std::istreambuf_iterator<char>(in2)), {});
  EXPECT_EQ(written, "to-file\nerr-to-file\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::platform
