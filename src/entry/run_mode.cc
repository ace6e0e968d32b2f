/*
 * Turns command-line words and a debug setting into run flags. Each argument loses its leading run
 * of "-" and "/", is lower-cased, and must then match a known word exactly, so "trayx" sets
 * nothing.
 */
#include "entry/run_mode.h"

#include "base/text.h"

namespace velmora::entry {

std::string_view StripSwitchPrefix(std::string_view arg) {
  size_t i = arg.find_first_not_of("-/");
  return i == std::string_view::npos ? std::string_view() : arg.substr(i);
}

RunFlags ParseArgs(const std::vector<std::string>& args) {
  RunFlags flags;
  for (const std::string& arg : args) {
    std::string word = text::ToLowerASCII(StripSwitchPrefix(arg));
    if (word == "cleanup") flags.cleanup = true;
    if (word == "tray" || word == "silent" || word == "minimized") flags.start_hidden = true;
  }
  return flags;
}

bool DebugEnabled(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

}  // namespace velmora::entry
