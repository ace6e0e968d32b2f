// Helpers for the tests that run real core processes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/child_process.h"
#include "platform/known_dirs.h"

namespace velmora::core::testing {

// Polls pred until it holds or timeout passes (generous: the machine is shared).
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // pred is always tried at least once, even with a zero timeout; between tries the loop sleeps 20
  // ms.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A process counts as alive when a watch on its pid can be opened.
inline bool Alive(int pid) { return static_cast<bool>(platform::ProcessWatch::Open(pid)); }

inline void KillHard(int pid) {
  platform::ProcessOptions o;
  o.program = "/bin/kill";
  o.args = {"-9", std::to_string(pid)};
  (void)platform::RunAndCollect(Background(), o);
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LineSink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Each line gets its own newline. The mutex lets log writers on any thread and readers in the
    // test share the buffer.
    all_ += std::string(line) + "\n";
  }
  std::string All() {
    std::lock_guard lock(mu_);
    return all_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }

 private:
  std::mutex mu_;
  std::string all_;
};

// A fresh directory per test.
inline std::filesystem::path FreshDir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("core-" + name);
  // Leftovers from an earlier run are removed first, so every caller starts with an empty
  // directory.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace velmora::core::testing
