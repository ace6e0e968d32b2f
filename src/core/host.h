// The elevated core host: a second copy of this program, started with
// administrator rights for adapter mode, that runs the core with its output
// in "core.log" and ends it when the client asks (the stop event), when the
// client's process ends, or when the core ends by itself.
//
// Threading: RunHost blocks its caller until shutdown; its watchers run on
// threads it owns and joins. The other functions are pure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::core {

struct HostOptions {
  int ParentPID = 0;
  std::string Core;
  std::string Dir;
  std::string ConfigPath;
  std::string LogPath;
  std::string StopEvent;
};

// The host's command line after the program name, in its fixed order.
std::vector<std::string> HostArgs(int parentPid, const std::string& core, const std::string& dir,
                                  const std::string& config, const std::string& log, const std::string& stopEvent);

// The options and whether the arguments ask for host mode at all.
std::pair<HostOptions, bool> ParseHostArgs(const std::vector<std::string>& args);

// Checks the options and makes Dir and Core absolute. Core, ConfigPath and a
// non-empty LogPath must lie inside Dir: an elevated process must not run,
// read or truncate a file that outside input chooses.
Error validate(HostOptions& options);

// Runs the core until shutdown; an error only when it could not run.
Error RunHost(HostOptions options);

// Appends a line in the core's error format to the log, so the client's tail
// and error extraction treat it like the core's own.
void noteToLog(const std::string& logPath, const std::string& text);

// Arguments joined into one Windows command line (CommandLineToArgvW rules).
std::string joinArgs(const std::vector<std::string>& args);

}  // namespace velmora::core
