// Starting our own executable again with administrator rights, after the
// system has asked the user.
//
// Here the system's prompt is pkexec (polkit). pkexec gives no sign when the
// user has agreed, so the elevated copy reports that it has started with
// ReportElevatedStarted, and Start returns then. A dismissed prompt is
// kErrElevationDismissed.
//
// Threading: an Elevator may start several processes from any thread; an
// ElevatedProcess may be used from any thread. The elevated process can
// no longer be signalled by us: it is stopped by asking it (a NamedEvent).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::platform {

inline const Error kErrElevationDismissed = Error::New("the administrator prompt was dismissed");

class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  virtual int Pid() const = 0;
  virtual bool Running() = 0;
  // Waits at most d; true once the process has ended.
  virtual bool WaitFor(Duration d) = 0;
};

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Runs exe with args elevated. Returns once the new process has reported
  // that it started, or with the prompt's failure; ctx bounds the wait.
  virtual Result<std::unique_ptr<ElevatedProcess>> Start(const Context& ctx, const std::string& exe,
                                                         const std::vector<std::string>& args) = 0;
};

// The system's elevator.
std::unique_ptr<Elevator> NewElevator();

// Called by the elevated copy once it runs, so that Start can return.
void ReportElevatedStarted();

}  // namespace velmora::platform
