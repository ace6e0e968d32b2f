// File-system primitives that need more than the standard library offers:
// durable writes, permission bits, and the errors that other programs' short
// locks cause. Errors carry velmora::SystemError with the errno-style code.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::platform {

// A new file opened for writing; the destructor closes (but keeps) it.
class TempFile {
 public:
  // Creates dir/<prefix><random digits>, exclusive, readable by the owner only.
  static Result<TempFile> Create(const std::string& dir, const std::string& prefix);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  Error Write(std::string_view bytes);
  Error Sync();
  Error Close();

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

Error Chmod(const std::string& path, unsigned mode);
Error Rename(const std::string& from, const std::string& to);
Error RemoveFile(const std::string& path);
Result<std::string> ReadWholeFile(const std::string& path);
// Creates dir and its missing parents with the given mode.
Error MakeDirs(const std::string& dir, unsigned mode);

// Errors that another program's short-lived hold on a file causes.
bool IsTransientFileError(const Error& err);

}  // namespace velmora::platform

namespace velmora::platform {

// A file opened for appending (created with mode if missing).
class AppendFile {
 public:
  static Result<std::unique_ptr<AppendFile>> Open(const std::string& path, unsigned mode);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  Error Append(std::string_view bytes);

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmora::platform
