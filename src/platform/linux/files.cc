/*
 * Wraps the file system calls used to write files under a temporary name, append to files, read
 * whole files and create directory trees, and turns each failing errno into an error that names
 * the operation and the path. A TempFile owns one descriptor from Create until Close or
 * destruction, and its path stays usable for Chmod, Rename or RemoveFile. IsTransientFileError
 * lets a caller tell a busy or interrupted failure from a lasting one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "platform/files.h"

namespace velmora::platform {

namespace {
// Reads errno when it is called, so it must run right after the failing call; the message is the
// op then the path, e.g. "open /tmp/x".
Error Errno(std::string_view op, const std::string& path) {
  return SystemErrorOf(errno, fmt::format("{} {}", op, path));
}
}  // namespace

Result<TempFile> TempFile::Create(const std::string& dir, const std::string& prefix) {
  // Each thread gets its own generator, seeded once from random_device, so threads never share
  // generator state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name is the prefix plus a decimal number below 10^10 with no padding; prefix "cfg-" may
    // give "cfg-4821".
    std::string path = (std::filesystem::path(dir) / (prefix + std::to_string(rng() % 10000000000ULL))).string();
    // O_EXCL makes the open fail instead of reusing an existing file, so a returned TempFile is
    // always a new file; 0600 keeps it readable only by the user.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(fd, path);
    // Only a name clash is retried; any other failure, such as a missing directory, ends the
    // attempt at once.
    if (errno != EEXIST) return Fail(Errno("open", path));
  }
  // After 100 clashes the error carries EEXIST and the pattern of names tried.
  return Fail(SystemErrorOf(EEXIST, fmt::format("open {}/{}*", dir, prefix)));
}

// The source gives up its descriptor, so only one of the two objects ever closes it.
TempFile::TempFile(TempFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

// write may take fewer bytes than asked; the loop sends the rest and retries after a signal
// interruption.
Error TempFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path_);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error TempFile::Sync() {
  if (::fsync(fd_) != 0) return Errno("sync", path_);
  return {};
}

// fd_ is cleared before close, so the destructor never closes it again even when close fails, and
// a second Close returns no error.
Error TempFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Errno("close", path_);
  return {};
}

Error Chmod(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Errno("chmod", path);
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemErrorOf(errno, fmt::format("rename {} {}", from, to));
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Errno("remove", path);
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close so errno still holds the read failure and not a later one.
      Error e = Errno("read", path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates each prefix of the path in turn; "/a/b" gives mkdir "/a" then "/a/b". An existing
// component is accepted when it is a directory and reported as ENOTDIR otherwise.
Error MakeDirs(const std::string& dir, unsigned mode) {
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    // The root component needs no mkdir.
    if (cur.empty() || part == "/") continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return Errno("mkdir", cur.string());
    if (errno == EEXIST) {
      struct stat st{};
      if (::stat(cur.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return SystemErrorOf(ENOTDIR, "mkdir " + cur.string());
    }
  }
  return {};
}

// Checks this error's own SystemError payload for EBUSY, ETXTBSY, EAGAIN or EINTR, then searches
// each cause recursively, so such a code anywhere in the tree counts as transient.
bool IsTransientFileError(const Error& err) {
  for (const Error* e = &err; e && *e;) {
    if (const std::any* p = e->Payload(); p && p->has_value()) {
      if (const SystemError* se = std::any_cast<SystemError>(p)) {
        if (se->code == EBUSY || se->code == ETXTBSY || se->code == EAGAIN || se->code == EINTR) return true;
      }
    }
    // Look through every cause, not just the first.
    for (const Error& c : e->Causes()) {
      if (IsTransientFileError(c)) return true;
    }
    break;
  }
  return false;
}

}  // namespace velmora::platform

namespace velmora::platform {

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path, unsigned mode) {
  // O_APPEND puts every write at the current end of the file; mode only matters when the file is
  // created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(SystemErrorOf(errno, "open " + path));
  return std::unique_ptr<AppendFile>(new AppendFile(fd));
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error AppendFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemErrorOf(errno, "write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace velmora::platform
