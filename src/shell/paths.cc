/*
 * Computes the client's directory layout and creates its directories. The install directory comes
 * from the running executable. The data, core and log directories sit under the per-user local
 * data directory plus the brand ID. The Layout accessors only join fixed file names onto those
 * directories.
 */
#include "shell/paths.h"

#include <filesystem>

#include "platform/files.h"
#include "platform/known_dirs.h"
#include "shell/buildinfo.h"

namespace velmora::paths {

namespace fs = std::filesystem;

std::string Layout::CoreExe() const {
  return (fs::path(CoreHomeDir) / platform::ExecutableName("mihomo")).string();
}
std::string Layout::CoreConfig() const { return (fs::path(CoreHomeDir) / "config.yaml").string(); }
std::string Layout::GeoIP() const { return (fs::path(CoreHomeDir) / "geoip.metadb").string(); }
std::string Layout::SysProxyState() const { return (fs::path(DataDir) / "sysproxy.json").string(); }

Result<Layout> Resolve() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(Errorf("paths: 定位程序自身失败: {}", exe.error()));
  std::error_code ec;
  fs::path resolved = fs::canonical(*exe, ec);
  // If the links cannot be resolved, the unresolved path is used.
  if (ec) resolved = *exe;

  auto local = platform::LocalAppDataDir();
  if (!local) return Fail(Errorf("paths: 定位本地数据目录失败: {}", local.error()));

  Layout l;
  l.InstallDir = resolved.parent_path().string();
  l.DataDir = (fs::path(*local) / buildinfo::Brand().ID).string();
  l.CoreHomeDir = (fs::path(l.DataDir) / "core").string();
  l.LogDir = (fs::path(l.DataDir) / "logs").string();
  // Created parent first; the first failure stops Resolve with a message naming that directory.
  for (const std::string& dir : {l.DataDir, l.CoreHomeDir, l.LogDir}) {
    if (Error e = platform::MakeDirs(dir, 0755)) return Fail(Errorf("paths: 创建目录 {} 失败: {}", dir, e));
  }
  return l;
}

}  // namespace velmora::paths
