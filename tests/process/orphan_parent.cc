// Starts a long sleeper from a worker thread that then ends, prints the
// sleeper's pid and waits to be killed. The test kills this process and
// expects the sleeper to die with it, while the worker's end must not.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/child_process.h"

int main() {
  int pid = 0;
  std::thread([&] {
    velmora::platform::ProcessOptions opts;
    opts.program = "/bin/sleep";
    opts.args = {"300"};
    auto child = velmora::platform::ChildProcess::Start(opts);
    if (child) {
      pid = (*child)->Pid();
      (void)child->release();  // kept running; the test watches it
    }
  }).join();
  std::printf("%d\n", pid);
  std::fflush(stdout);
  for (;;) pause();
}
