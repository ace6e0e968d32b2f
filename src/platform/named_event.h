// A manual-reset event that two processes find by name: one sets it, the
// other waits for it. Once set it stays set until Reset, so a waiter that
// opens it late still sees the signal.
//
// Here the event is a file named after the event in a directory both
// processes know: the file exists exactly while the event is set.
//
// Threading: a NamedEvent is an immutable value; every method may be called
// from any thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::platform {

class NamedEvent {
 public:
  // `name` is one path component (no "/", not "." or ".."), `dir` the
  // directory that holds the event. Neither is touched until Set or Reset.
  static Result<NamedEvent> Open(const std::string& dir, const std::string& name);

  Error Set() const;
  Error Reset() const;
  bool IsSet() const;
  // Waits at most d; true once the event is set.
  bool Wait(Duration d) const;

  const std::string& path() const { return path_; }

 private:
  explicit NamedEvent(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace velmora::platform
