// The entry: decides the run mode, builds the collaborators and wires them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "bundle/payload.h"
#include "core/host.h"
#include "entry/run_mode.h"
#include "panel/client.h"
#include "shell/applog.h"
#include "shell/buildinfo.h"
#include "shell/paths.h"
#include "sysproxy/sysproxy.h"

namespace velmora {
namespace {

// Until the window exists, the box text goes to standard error and the log.
[[noreturn]] void FatalBox(std::string_view title, const Error& err) {
  log::Default().Error(title, {{"err", err}});
  std::string text = fmt::format("{}\n\n{}", title, err.Message());
  std::fprintf(stderr, "%s: %s\n", buildinfo::Brand().Name.c_str(), text.c_str());
  std::exit(1);
}

int Run(const std::vector<std::string>& args) {
  // The elevated copy does nothing but host the core: no directories, no log
  // file, no instance lock.
  if (auto [host, is_host] = core::ParseHostArgs(args); is_host) {
    if (Error err = core::RunHost(std::move(host))) {
      log::Default().Error("提权宿主异常退出", {{"err", err}});
      return 1;
    }
    return 0;
  }

  entry::RunFlags flags = entry::ParseArgs(args);

  auto layout = paths::Resolve();
  if (!layout) FatalBox("无法确定数据目录", layout.error());

  if (flags.cleanup) {
    // Logs its own outcome; the mode ends normally either way.
    (void)sysproxy::RunCleanup(*layout, log::Default());
    return 0;
  }

  applog::Installed logs = applog::Setup(layout->LogDir, log::Level::Info, 800);
  log::Logger logger = log::Default();
  logger.Info("启动", {{"version", std::string(buildinfo::Version())}, {"data_dir", layout->DataDir}});
  panel::SetClientVersion(buildinfo::Version());
  if (Error err = bundle::Extract(layout->CoreHomeDir, buildinfo::Version(), logger)) {
    FatalBox("无法释放程序组件", err);
  }

  logger.Info("已退出");
  logs.close();
  return 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return velmora::Run(args);
}
