// Where the user's files live on this platform.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::platform {

// The running executable's path, as the system reports it.
Result<std::string> ExecutablePath();
// The per-user local application data directory (created by the caller).
Result<std::string> LocalAppDataDir();
// The per-user configuration directory, kept apart from the data directory.
Result<std::string> UserConfigDir();
// The user's desktop directory.
Result<std::string> DesktopDir();
// A program's file name on this platform ("mihomo" here, "mihomo.exe" on Windows).
std::string ExecutableName(const std::string& base);

}  // namespace velmora::platform
