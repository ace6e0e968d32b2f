// Where the client keeps its files.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::paths {

struct Layout {
  std::string InstallDir;   // the running executable's directory, links resolved
  std::string DataDir;      // per-user data directory + brand ID
  std::string CoreHomeDir;  // DataDir/core
  std::string LogDir;       // DataDir/logs

  std::string CoreExe() const;
  std::string CoreConfig() const;
  std::string GeoIP() const;
  std::string SysProxyState() const;
};

// Finds the directories and creates them (0755).
Result<Layout> Resolve();

}  // namespace velmora::paths
