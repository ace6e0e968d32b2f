/*
 * Finds per-user directories from the XDG environment variables, falling back to fixed places
 * under $HOME, and finds the running executable through /proc.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "platform/known_dirs.h"
#include "platform/files.h"

namespace velmora::platform {

namespace {
// An unset variable reads as empty text.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The XDG value is used only when it is an absolute path; an empty or relative value falls back,
// so XDG_CONFIG_HOME unset with HOME=/home/u gives "/home/u/.config".
Result<std::string> HomeBased(const char* xdg_var, const char* fallback_leaf) {
  std::string xdg = Env(xdg_var);
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = Env("HOME");
  if (home.empty()) return Fail(Error::New(fmt::format("${} and $HOME are not defined", xdg_var)));
  return (std::filesystem::path(home) / fallback_leaf).string();
}
}  // namespace

Result<std::string> ExecutablePath() {
  std::error_code ec;
  // /proc/self/exe is a symlink to the file of the running binary.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(SystemErrorOf(ec.value(), "readlink /proc/self/exe"));
  return p.string();
}

Result<std::string> LocalAppDataDir() {
  std::string xdg = Env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = Env("HOME");
  if (home.empty()) return Fail(Error::New("$XDG_DATA_HOME and $HOME are not defined"));
  return (std::filesystem::path(home) / ".local" / "share").string();
}

Result<std::string> UserConfigDir() { return HomeBased("XDG_CONFIG_HOME", ".config"); }

Result<std::string> DesktopDir() {
  std::string xdg = Env("XDG_DESKTOP_DIR");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = Env("HOME");
  if (home.empty()) return Fail(Error::New("$HOME is not defined"));
  return (std::filesystem::path(home) / "Desktop").string();
}

// The name is returned unchanged, with no suffix added.
std::string ExecutableName(const std::string& base) { return base; }

}  // namespace velmora::platform
