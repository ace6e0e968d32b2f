// Helpers shared by the store's tests: a scratch directory, a log sink that
// keeps its lines, and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "shell/atomicfile.h"

namespace velmora::store::testing {

// Records each formatted log line in arrival order under a mutex, so loggers on any thread can
// write to it.
class CapturingSink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy, so callers can iterate over it while other threads keep writing.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines whose message is msg.
  std::vector<std::string> With(std::string_view msg) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      // Matches "msg=" followed by the text anywhere in the line, so a message that begins with
      // msg also matches.
      if (l.find("msg=" + std::string(msg)) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : leaf) {
      if (c == '/') c = '_';
    }
    // Uses a random top directory, then the suite and test name, with slashes from parameterised
    // names replaced. The destructor removes that random parent, so nothing outlives the fixture.
    path_ = std::filesystem::temp_directory_path() / ("velmora-store-" + std::to_string(std::random_device{}())) / leaf;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_.parent_path(), ec);
  }
  std::string Path() const { return path_.string(); }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A wall clock that only moves when the test says so.
class FakeClock {
 public:
  explicit FakeClock(int64_t unix_seconds) : now_(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds))) {}
  std::function<std::chrono::system_clock::time_point()> Fn() {
    // The returned function reads the clock through this pointer, so the clock must outlive
    // anything holding the function.
    return [this] { return now_.load(); };
  }
  std::chrono::system_clock::time_point Now() const { return now_.load(); }
  void Advance(std::chrono::system_clock::duration d) { now_ = now_.load() + d; }

 private:
  std::atomic<std::chrono::system_clock::time_point> now_;
};

inline std::string ReadAll(const std::string& path) {
  auto r = atomicfile::Read(path);
  // A missing or unreadable file yields a marker text instead of an error, so comparisons fail
  // with a readable value.
  return r ? *r : std::string("<missing>");
}

inline void WriteRaw(const std::string& path, std::string_view bytes) {
  // A fatal assertion inside a void helper returns only from this helper, not from the calling
  // test.
  ASSERT_FALSE(atomicfile::Write(path, bytes, 0600));
}

inline std::filesystem::perms Mode(const std::string& path) {
  // Keeps only the permission bits, so results compare directly against owner_read | owner_write.
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

}  // namespace velmora::store::testing
