/*
 * Implements NamedEvent as a plain file whose existence is the event's state, with polling for
 * waits.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/named_event.h"

namespace velmora::platform {

// Only checks that name is one path component; the directory is not touched and need not exist
// yet.
Result<NamedEvent> NamedEvent::Open(const std::string& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Fail(Error::New(fmt::format("invalid event name {:?}", name)));
  }
  if (dir.empty()) return Fail(Error::New("no directory for the event"));
  return NamedEvent((std::filesystem::path(dir) / name).string());
}

Error NamedEvent::Set() const {
  // Without O_EXCL, setting an event that is already set succeeds; O_NOFOLLOW refuses a symlink at
  // the event's path.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemErrorOf(errno, fmt::format("set event {}", path_));
  ::close(fd);
  return {};
}

Error NamedEvent::Reset() const {
  // A missing file means the event is already clear, so ENOENT is not an error.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return SystemErrorOf(errno, fmt::format("reset event {}", path_));
  }
  return {};
}

bool NamedEvent::IsSet() const {
  struct stat st {};
  // lstat does not follow links, so any entry at the path, a symlink included, counts as set.
  return ::lstat(path_.c_str(), &st) == 0;
}

bool NamedEvent::Wait(Duration d) const {
  // Polling keeps this free of inotify's limits; waits are a second at most.
  const auto deadline = Clock::now() + d;
  for (;;) {
    if (IsSet()) return true;
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return false;
    // Sleeps 50 ms between checks, or only the time left; IsSet is checked at least once even when
    // d is zero.
    std::this_thread::sleep_for(std::min<Duration>(left, std::chrono::milliseconds(50)));
  }
}

}  // namespace velmora::platform
