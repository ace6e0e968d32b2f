// How the executable was asked to run, from its command line and environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::entry {

struct RunFlags {
  bool cleanup = false;
  bool start_hidden = false;
};

// Each word may carry any run of leading "-" and "/" and any letter case:
// "cleanup" repairs a left-behind system proxy; "tray", "silent" and
// "minimized" start with the window hidden. Unknown words are ignored.
RunFlags ParseArgs(const std::vector<std::string>& args);

// The word without its leading "-" and "/" characters.
std::string_view StripSwitchPrefix(std::string_view arg);

// Debug mode only for a value of exactly "1".
bool DebugEnabled(const char* velmora_debug_value);

}  // namespace velmora::entry
