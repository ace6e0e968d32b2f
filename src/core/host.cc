/*
 * Runs the elevated core host. ParseHostArgs reads the command line that HostArgs builds, and
 * validate pins every path inside the working directory. RunHost then starts the core with its
 * output in a truncated log and blocks in waitForShutdown. There, a TaskGroup watches for the
 * core's exit, the parent's exit and the stop event, and whichever comes first closes one shared
 * Signal. After that the core is killed and reaped and the watchers are joined, all before the log
 * file closes.
 */
#include "core/host.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/task_group.h"
#include "base/text.h"
#include "core/supervisor.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/elevator.h"
#include "platform/known_dirs.h"
#include "platform/named_event.h"

namespace velmora::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Whether p names something strictly below dir; both are absolute and normal.
bool Inside(const fs::path& dir, const fs::path& p) {
  // Equal paths give "." and paths on another root give an empty result, so both are refused.
  // /dx/mihomo against /d gives ../dx/mihomo, which its leading ".." refuses.
  fs::path rel = p.lexically_relative(dir);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

Result<fs::path> Absolute(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return Fail(SystemErrorOf(ec.value(), "abs " + p));
  // Normalizing folds dot segments before any containment check, so /d/sub/../../etc/x becomes
  // /etc/x.
  return abs.lexically_normal();
}

// The current time in RFC 3339 with nanoseconds, trailing zeros dropped.
std::string TimestampNow() {
  auto now = std::chrono::system_clock::now();
  platform::LocalTimeParts t = platform::LocalTime(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  // For times before the epoch the remainder is negative; adding one second brings it back into
  // 0..999999999.
  if (nanos < 0) nanos += 1000000000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (nanos != 0) {
    // Nine digits, then trailing zeros trimmed: 120000000 ns gives .12.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.utc_offset_seconds == 0) return out + "Z";
  int off = t.utc_offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Seconds east of UTC become a sign and HH:MM; 28800 gives +08:00 and -19800 gives -05:30.
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
}

void watchStopEvent(const Context& ctx, const std::string& dir, const std::string& name, const std::string& logPath,
                    const std::function<void()>& trigger) {
  auto event = platform::NamedEvent::Open(dir, name);
  // A bad name is only noted in the core's log, and the host keeps running until another watcher
  // ends it.
  if (!event) {
    noteToLog(logPath, "core-host: 停止事件名无效: " + event.error().Message());
    return;
  }
  while (!ctx.Done()) {
    // Waiting one second at a time lets the loop notice the group's cancellation within a second.
    if (event->Wait(1s)) {
      trigger();
      return;
    }
  }
}

// Returns once the core has ended, the stop event is set or the parent is gone.
void waitForShutdown(Signal& done, const HostOptions& options, TaskGroup& tasks) {
  auto trigger = [&done] { done.Close(); };
  auto parent = platform::ProcessWatch::Open(options.ParentPID);
  if (parent) {
    // Shared so the wait task and the cancel callback can both hold the watch while either runs.
    std::shared_ptr<platform::ProcessWatch> watch(std::move(*parent));
    tasks.Go([watch, trigger](const Context& ctx) {
      // Cancelling on shutdown unblocks Wait, so the group can join this task while the parent
      // still lives.
      auto reg = ctx.OnDone([watch] { watch->Cancel(); });
      if (watch->Wait()) trigger();
    });
  } else if (const SystemError* se = As<SystemError>(parent.error());
             se && se->code == static_cast<int>(std::errc::no_such_process)) {
    // The client is already gone; a core left running would hold the
    // adapter with nobody to stop it.
    trigger();
  }
  // Without a stop event name, only the core or the parent exiting ends the host.
  if (!options.StopEvent.empty()) {
    tasks.Go([&options, trigger](const Context& ctx) {
      watchStopEvent(ctx, options.Dir, options.StopEvent, options.LogPath, trigger);
    });
  }
  // Blocks in day-long slices until a watcher or the core's exit task closes done.
  while (!done.WaitFor(24h)) {
  }
}

}  // namespace

// ParseHostArgs reads these back, and its value prefixes are exact and lowercase, so these must
// match them.
std::vector<std::string> HostArgs(int parentPid, const std::string& core, const std::string& dir,
                                  const std::string& config, const std::string& log, const std::string& stopEvent) {
  return {
      "--core-host",
      fmt::format("--parent-pid={}", parentPid),
      "--core=" + core,
      "--dir=" + dir,
      "--config=" + config,
      "--log=" + log,
      "--stop-event=" + stopEvent,
  };
}

std::pair<HostOptions, bool> ParseHostArgs(const std::vector<std::string>& args) {
  HostOptions o;
  bool host = false;
  // Value options need the exact lowercase "--" prefix, and a repeated option overwrites the
  // earlier one.
  auto value = [](std::string_view arg, std::string_view prefix) -> std::optional<std::string> {
    if (arg.starts_with(prefix)) return std::string(arg.substr(prefix.size()));
    return std::nullopt;
  };
  for (const std::string& arg : args) {
    // Any mix of leading dashes and slashes is stripped, so -core-host, /CORE-HOST and bare
    // core-host all select host mode.
    std::string_view bare = arg;
    while (!bare.empty() && (bare.front() == '-' || bare.front() == '/')) bare.remove_prefix(1);
    if (text::EqualFoldASCII(bare, "core-host")) {
      host = true;
    } else if (auto v = value(arg, "--parent-pid=")) {
      int pid = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), pid);
      // A pid with trailing text, or with no digits at all, becomes 0, which validate rejects.
      o.ParentPID = (ec == std::errc() && end == v->data() + v->size()) ? pid : 0;
    } else if (auto v = value(arg, "--core=")) {
      o.Core = *v;
    } else if (auto v = value(arg, "--dir=")) {
      o.Dir = *v;
    } else if (auto v = value(arg, "--config=")) {
      o.ConfigPath = *v;
    } else if (auto v = value(arg, "--log=")) {
      o.LogPath = *v;
    } else if (auto v = value(arg, "--stop-event=")) {
      o.StopEvent = *v;
    }
  }
  return {o, host};
}

Error validate(HostOptions& o) {
  // The first failing check is returned, and o is rewritten only after every check passes.
  if (o.ParentPID < 1) return Error::New("core-host: 缺少父进程 PID");
  if (o.Core.empty() || o.Dir.empty() || o.ConfigPath.empty()) return Error::New("core-host: 参数不完整");
  auto dir = Absolute(o.Dir);
  if (!dir) return Errorf("core-host: 工作目录无效: {}", dir.error());
  auto core = Absolute(o.Core);
  if (!core) return Errorf("core-host: 内核路径无效: {}", core.error());
  if (!Inside(*dir, *core)) return Errorf("core-host: 拒绝执行工作目录之外的程序: {}", core->string());
  // The core must also carry this platform's executable name for mihomo, compared ignoring ASCII
  // case.
  if (!text::EqualFoldASCII(core->filename().string(), platform::ExecutableName("mihomo"))) {
    return Errorf("core-host: 拒绝执行 {}", core->filename().string());
  }
  auto config = Absolute(o.ConfigPath);
  if (!config || !Inside(*dir, *config)) {
    return Errorf("core-host: 拒绝使用工作目录之外的配置文件: {}", config ? config->string() : o.ConfigPath);
  }
  std::optional<fs::path> logPath;
  if (!o.LogPath.empty()) {
    auto abs = Absolute(o.LogPath);
    if (!abs || !Inside(*dir, *abs)) {
      return Errorf("core-host: 拒绝写入工作目录之外的日志: {}", abs ? abs->string() : o.LogPath);
    }
    logPath = *abs;
  }
  o.Dir = dir->string();
  o.Core = core->string();
  o.ConfigPath = config->string();
  if (logPath) o.LogPath = logPath->string();
  return {};
}

Error RunHost(HostOptions options) {
  if (Error e = validate(options)) return e;

  std::optional<platform::OutputFile> logFile;
  if (!options.LogPath.empty()) {
    // Truncating gives each run a fresh log. If the file cannot be opened, the core still runs,
    // just without its output captured there.
    if (auto f = platform::OutputFile::Open(options.LogPath, platform::OutputFile::Mode::kTruncate, 0600)) {
      logFile = std::move(*f);
    }
  }
  platform::ProcessOptions opts;
  opts.program = options.Core;
  opts.args = {"-d", options.Dir, "-f", options.ConfigPath};
  if (logFile) {
    opts.output = platform::ProcessOptions::Output::kFile;
    // The child writes through a pointer to logFile, which stays open until after the core has
    // been reaped.
    opts.output_file = &*logFile;
  }
  auto started = platform::ChildProcess::Start(opts);
  if (!started) return Errorf("core-host: 启动内核失败: {}", started.error());
  std::shared_ptr<platform::ChildProcess> core(std::move(*started));
  platform::ReportElevatedStarted();

  Signal done;
  {
    TaskGroup tasks;
    // The core ending on its own closes done, which is one of the three ways out of
    // waitForShutdown.
    tasks.Go([core, &done](const Context&) {
      core->Wait();
      done.Close();
    });
    waitForShutdown(done, options, tasks);
    // Kill handles the stop-event and parent cases, where the core is still running; Wait then
    // reaps it before the watchers are joined.
    core->Kill();
    core->Wait();
    tasks.Shutdown();
  }
  logFile.reset();
  // A core that exits or crashes is no error here; only a failed validation or start is.
  return {};
}

void noteToLog(const std::string& logPath, const std::string& text) {
  if (logPath.empty()) return;
  auto file = platform::OutputFile::Open(logPath, platform::OutputFile::Mode::kAppend, 0600);
  // A log that cannot be opened, or a failed write, is silently ignored.
  if (!file) return;
  (void)file->Write(fmt::format("time={} level=error msg={}\n", text::Quote(TimestampNow()), text::Quote(text)));
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::vector<std::string> escaped;
  for (const std::string& s : args) {
    if (s.empty()) {
      escaped.push_back("\"\"");
      continue;
    }
    bool needsBackslash = s.find_first_of("\"\\") != std::string::npos;
    bool hasSpace = s.find_first_of(" \t") != std::string::npos;
    if (!needsBackslash && !hasSpace) {
      escaped.push_back(s);
      continue;
    }
    std::string out;
    if (hasSpace) out += '"';
    size_t slashes = 0;
    for (char c : s) {
      if (c == '\\') {
        ++slashes;
      } else if (c == '"') {
        // A run of n backslashes before a quote becomes 2n+1: the n already copied, n more, and
        // one escaping the quote.
        out.append(slashes + 1, '\\');
        slashes = 0;
      } else {
        slashes = 0;
      }
      out += c;
    }
    if (hasSpace) {
      out.append(slashes, '\\');
      out += '"';
    }
    escaped.push_back(std::move(out));
  }
  return text::Join(escaped, " ");
}

}  // namespace velmora::core
