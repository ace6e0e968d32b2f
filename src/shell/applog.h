// The application log: every record goes to an in-memory ring of recent
// lines (read by the diagnostics export) and to a daily file.
//
// Threading: Ring is safe to use from any thread; Snapshot returns a copy.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace velmora::applog {

class Ring : public log::Sink {
 public:
  explicit Ring(size_t capacity);  // at least 1

  // Takes text: trailing line feeds removed, the rest split at line feeds,
  // every non-empty piece pushed as one line.
  void Write(std::string_view bytes);
  void WriteLine(std::string_view line) override { Write(line); }
  // Oldest first; at most capacity lines.
  std::vector<std::string> Snapshot() const;

 private:
  void Push(std::string line);
  mutable std::mutex mu_;
  std::vector<std::string> items_;
  size_t next_ = 0;
  bool full_ = false;
};

struct Installed {
  std::shared_ptr<Ring> ring;
  // Closes the log file if one was opened.
  std::function<void()> close;
};

// Installs the process default logger: ring first, then the daily file
// "app-YYYYMMDD.log" (0600) in dir. An empty dir means the ring only; a file
// that cannot be opened is silently left out. Prunes files older than 7 days.
Installed Setup(const std::string& dir, log::Level min_level, size_t capacity);

// Removes "app-*.log" files in dir not modified after now − 7 days.
void Prune(const std::string& dir, std::chrono::system_clock::time_point now);

}  // namespace velmora::applog
