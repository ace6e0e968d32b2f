/*
 * Keeps recent log lines in a fixed-size ring and, when a directory is given, also appends them to
 * a per-day file. Ring uses its vector circularly: next_ is the slot the next Push fills, and
 * full_ records that it has wrapped at least once, which Snapshot needs to rebuild oldest-first
 * order. Setup builds the ring, opens today's file, prunes week-old files, then installs a
 * CombinedSink as the default logger. The returned close callback drops only the file, so records
 * keep reaching the ring after it runs.
 */
#include "shell/applog.h"

#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "platform/files.h"

namespace velmora::applog {

namespace fs = std::filesystem;

// A zero capacity is raised to one slot so the modulo in Push never divides by zero.
Ring::Ring(size_t capacity) : items_(capacity < 1 ? 1 : capacity) {}

void Ring::Push(std::string line) {
  std::lock_guard lock(mu_);
  items_[next_] = std::move(line);
  next_ = (next_ + 1) % items_.size();
  if (next_ == 0) full_ = true;
}

void Ring::Write(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  size_t pos = 0;
  // Trailing feeds were trimmed, so the last piece ends at size() and pos then passes size(),
  // ending the loop; for "a\n\nb\n" the pieces are "a", "", "b", and the empty one is skipped.
  while (pos <= bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) nl = bytes.size();
    if (nl > pos) Push(std::string(bytes.substr(pos, nl - pos)));
    pos = nl + 1;
  }
}

std::vector<std::string> Ring::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (full_) {
    // Once wrapped, the oldest lines run from next_ to the end and the newer ones sit before
    // next_; with capacity 3 after a to e the slots hold d, e, c with next_ at 2, giving c, d, e.
    out.insert(out.end(), items_.begin() + static_cast<ptrdiff_t>(next_), items_.end());
  }
  out.insert(out.end(), items_.begin(), items_.begin() + static_cast<ptrdiff_t>(next_));
  return out;
}

namespace {

// The ring first, then the file, under one lock so lines from different
// threads reach both in the same order.
class CombinedSink : public log::Sink {
 public:
  CombinedSink(std::shared_ptr<Ring> ring, std::unique_ptr<platform::AppendFile> file)
      : ring_(std::move(ring)), file_(std::move(file)) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    ring_->Write(line);
    if (file_) {
      std::string with_newline(line);
      with_newline += '\n';
      file_->Append(with_newline);
    }
  }
  void Close() {
    std::lock_guard lock(mu_);
    file_.reset();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Ring> ring_;
  std::unique_ptr<platform::AppendFile> file_;
};

}  // namespace

void Prune(const std::string& dir, std::chrono::system_clock::time_point now) {
  const auto cutoff = now - std::chrono::hours(24 * 7);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2)) continue;
    std::string name = entry.path().filename().string();
    if (!name.starts_with("app-") || !name.ends_with(".log")) continue;
    auto mtime = fs::last_write_time(entry.path(), e2);
    if (e2) continue;
    auto mtime_sys = std::chrono::file_clock::to_sys(mtime);
    if (mtime_sys <= cutoff) fs::remove(entry.path(), e2);
  }
}

Installed Setup(const std::string& dir, log::Level min_level, size_t capacity) {
  auto ring = std::make_shared<Ring>(capacity);
  std::unique_ptr<platform::AppendFile> file;
  if (!dir.empty()) {
    auto now = std::chrono::system_clock::now();
    platform::LocalTimeParts t = platform::LocalTime(now);
    std::string name = fmt::format("app-{:04d}{:02d}{:02d}.log", t.year, t.month, t.day);
    auto opened = platform::AppendFile::Open((fs::path(dir) / name).string(), 0600);
    if (opened) file = std::move(*opened);
    // Pruning runs after today's file is opened; that file is fresh, so it is never old enough to
    // be removed.
    Prune(dir, now);
  }
  auto sink = std::make_shared<CombinedSink>(ring, std::move(file));
  log::SetDefault(log::Logger(sink, min_level));
  // The callback holds its own reference to the sink, so Close works however long the callback is
  // kept.
  return Installed{ring, [sink] { sink->Close(); }};
}

}  // namespace velmora::applog
