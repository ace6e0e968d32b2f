/*
 * Runs the proxy core as a supervised child process. Start rewrites a subscription into a config
 * with a fresh loopback controller port, mixed port and random secret, writes the file atomically
 * and checks it with the core's -t run. It then launches the core directly, or under an elevated
 * host when adapter options are set, and waits for the controller to accept connections. A direct
 * child's piped output is split into lines by a pump task and its exit is awaited by a reaper; an
 * elevated host's output is followed by tailing a log file, and its exit is found by polling. Both
 * paths feed the recent-line ring buffer and share endpoint state under mu_, while opMu_
 * serializes Start and Stop.
 */
#include "core/supervisor.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "bundle/bundle.h"
#include "core/host.h"
#include "platform/known_dirs.h"
#include "platform/net.h"
#include "shell/atomicfile.h"
#include "shell/buildinfo.h"

namespace velmora::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Start attempts; each retry gets new ports and a new secret from startOnce.
constexpr int kAttempts = 3;
// kLineStart sizes the pipe read buffer and is the size below which the splitter gives back spare
// capacity; kLineMax bounds a single buffered line.
constexpr size_t kLineStart = 64 * 1024;
constexpr size_t kLineMax = 1024 * 1024;

// Splits a byte stream into lines as they arrive. A line longer than
// kLineMax ends the stream, as the reader cannot hold it.
class LineSplitter {
 public:
  // Feeds bytes; calls fn for every complete line. False once a line is too long.
  template <typename Fn>
  bool Feed(std::string_view bytes, Fn&& fn) {
    buf_.append(bytes);
    size_t start = 0, nl;
    while ((nl = buf_.find('\n', start)) != std::string::npos) {
      std::string_view line(buf_.data() + start, nl - start);
      // Trims a trailing \r, so CRLF and LF output yield the same lines.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      fn(line);
      start = nl + 1;
    }
    // Only the unterminated tail stays buffered; for example, feeding "a\nbc" calls fn("a") and
    // keeps "bc".
    buf_.erase(0, start);
    // Checked after complete lines are consumed, so only an unfinished line over 1 MiB ends the
    // stream.
    if (buf_.size() > kLineMax) return false;
    // Capacity grown by a long line is released once the buffer is small again.
    if (buf_.capacity() > kLineStart && buf_.size() < kLineStart) buf_.shrink_to_fit();
    return true;
  }
  // Flushes a last line that had no newline; it is called at the end of the stream.
  template <typename Fn>
  void Finish(Fn&& fn) {
    if (!buf_.empty()) {
      std::string_view line(buf_);
      if (line.back() == '\r') line.remove_suffix(1);
      fn(line);
    }
    buf_.clear();
  }

 private:
  std::string buf_;
};

}  // namespace

// ---------------------------------------------------------------------------

void RingBuffer::push(std::string line) {
  // next_ is the slot to write, and once full_ is set it is also the oldest entry, which gets
  // overwritten.
  std::lock_guard lock(mu_);
  items_[next_] = std::move(line);
  next_ = (next_ + 1) % kCapacity;
  // Set when the index wraps to 0; it is never cleared.
  if (next_ == 0) full_ = true;
}

// Returns lines oldest first: when full, from next_ to the end and then from the start up to
// next_. With capacity 4 after 6 pushes, next_ is 2 and the order is slots 2, 3, 0, 1.
std::vector<std::string> RingBuffer::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (full_) out.insert(out.end(), items_.begin() + static_cast<ptrdiff_t>(next_), items_.end());
  out.insert(out.end(), items_.begin(), items_.begin() + static_cast<ptrdiff_t>(next_));
  return out;
}

// Closing is permanent; waiters are woken after the lock is released.
void Signal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Returns true if the signal is closed within d, including when it is already closed. The
// predicate covers spurious wakeups.
bool Signal::WaitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return closed_; });
}

// ---------------------------------------------------------------------------

std::string firstErrorLine(std::string_view output) {
  // Takes the msg part of the first line containing level=error, with surrounding quotes removed;
  // for example level=error msg="bad port" gives bad port. An error line without msg= is returned
  // whole and trimmed.
  std::vector<std::string> lines = text::Split(output, "\n");
  for (const std::string& line : lines) {
    if (line.find("level=error") == std::string::npos) continue;
    size_t msg = line.find("msg=");
    if (msg == std::string::npos) return std::string(text::TrimSpace(line));
    std::string_view rest = text::TrimSpace(std::string_view(line).substr(msg + 4));
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    return std::string(rest);
  }
  // With no error line, the last non-blank line is used, and with only blank output a fixed text.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view t = text::TrimSpace(*it);
    if (!t.empty()) return std::string(t);
  }
  return "内核未给出原因";
}

Result<int> freeLoopbackPort() {
  auto port = platform::FreeLoopbackPort();
  if (!port) return Fail(Errorf("core: 申请空闲端口失败: {}", port.error()));
  return *port;
}

// Gets the controller port first, then tries up to five times for a mixed port that differs from
// it, so the two roles never share a port. Any error from free_port ends the call at once.
Result<std::pair<int, int>> allocatePorts(const std::function<Result<int>()>& free_port) {
  auto controller = free_port();
  if (!controller) return Fail(controller.error());
  for (int i = 0; i < 5; ++i) {
    auto mixed = free_port();
    if (!mixed) return Fail(mixed.error());
    if (*mixed != *controller) return std::make_pair(*controller, *mixed);
  }
  return Fail(Errorf("core: 连续拿到重复端口 {}", *controller));
}

// 24 bytes from OpenSSL, hex-encoded into 48 lowercase characters.
Result<std::string> randomSecret() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    unsigned long code = ERR_get_error();
    char reason[256] = "RAND_bytes failed";
    // Uses the first queued OpenSSL error if there is one, otherwise the fixed text.
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return Fail(Errorf("core: 生成控制接口凭据失败: {}", Error::New(reason)));
  }
  std::string out;
  out.reserve(48);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Dials with a 300 ms timeout and pauses 50 ms between tries, so the last try can overrun the
// deadline by up to one dial timeout.
bool waitControllerReady(int port, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (platform::DialLoopback(port, 300ms)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Asks the host to stop through the named event, then waits up to timeout. With no process it
// counts as stopped; if setting the event fails, it returns false without waiting.
bool ElevatedProcess::Stop(Duration timeout) {
  if (!process) return true;
  if (stopEvent.Set()) return false;
  bool ended = process->WaitFor(timeout);
  // A host that ended no longer needs the signal; one that did not may still
  // look for it.
  if (ended) stopEvent.Reset();
  return ended;
}

// ---------------------------------------------------------------------------

Supervisor::Supervisor(std::string exePath, std::string homeDir, std::string cfgPath, std::string geoipSrc,
                       const log::Logger& logger, std::shared_ptr<platform::Elevator> elevator, std::string hostExe)
    : exePath_(std::move(exePath)),
      homeDir_(std::move(homeDir)),
      cfgPath_(std::move(cfgPath)),
      geoipSrc_(std::move(geoipSrc)),
      log_(logger.With({{"component", "core"}})),
      elevator_(elevator ? std::move(elevator) : std::shared_ptr<platform::Elevator>(platform::NewElevator())),
      hostExe_(std::move(hostExe)) {}

// Stop runs before the task group is shut down, so the core is ended first.
Supervisor::~Supervisor() {
  Stop();
  tasks_.Shutdown();
}

// Includes the current process ID, so each supervisor process gets its own event name, which is
// passed to the host in HostArgs.
std::string Supervisor::stopEventName() {
  return fmt::format("{}_CoreStop_{}", buildinfo::Brand().ID, platform::CurrentProcessID());
}

// Running if either a direct child or an elevated host is recorded.
bool Supervisor::Running() const {
  std::lock_guard lock(mu_);
  return cmd_ != nullptr || elevated_ != nullptr;
}

std::pair<int, std::string> Supervisor::Endpoint() const {
  std::lock_guard lock(mu_);
  return {port_, secret_};
}

int Supervisor::MixedPort() const {
  std::lock_guard lock(mu_);
  return mixed_;
}

std::vector<std::string> Supervisor::RecentLog() const { return logTail_.snapshot(); }

// Holds opMu_ for the whole start, so a concurrent Stop waits. A failed GeoIP setup is only
// logged. A rejected config ends at once, since new ports cannot fix it; any other failure is
// cleaned up and retried, up to kAttempts times.
Error Supervisor::Start(const Context& ctx, std::string_view subscription, const StartOptions& options) {
  std::lock_guard op(opMu_);
  if (Running()) return kErrAlreadyRunning;

  const std::string geoipTarget = (fs::path(homeDir_) / "geoip.metadb").string();
  if (Error e = bundle::EnsureGeoIP(geoipSrc_, geoipTarget, log_)) {
    log_.Error("GeoIP 库未就绪，国内网络下内核可能启动失败", {{"err", e}});
  }

  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last = startOnce(ctx, subscription, options);
    if (!last) return {};
    if (Is(last, kErrConfigRejected)) {
      terminate();
      return last;
    }
    log_.Warn("内核启动未成功，换一组端口重试", {{"attempt", attempt}, {"err", last}});
    terminate();
  }
  return Errorf("core: 内核启动失败（已重试 {} 次）: {}", kAttempts, last);
}

void Supervisor::Stop() {
  std::lock_guard op(opMu_);
  terminate();
}

Error Supervisor::startOnce(const Context& ctx, std::string_view subscription, const StartOptions& options) {
  auto ports = allocatePorts();
  if (!ports) return ports.error();
  auto [controller, mixed] = *ports;
  auto secret = randomSecret();
  if (!secret) return secret.error();

  // The controller listens on the loopback address only; whether options.TUN is set decides
  // between direct and elevated launch.
  auto config = Rewrite(subscription, fmt::format("127.0.0.1:{}", controller), *secret, mixed, options.TUN,
                        options.DNSRelay);
  // Marked as a rejected config, so Start does not retry.
  if (!config) return Errorf("{}: {}", kErrConfigRejected, config.error());
  // Written with mode 0600 because the config holds the controller secret.
  if (Error e = atomicfile::Write(cfgPath_, *config, 0600)) return Errorf("core: 写配置文件失败: {}", e);
  if (Error e = validateConfig(ctx)) return e;
  if (Error e = launch(ctx, options.TUN.has_value())) return e;
  // Endpoint state is published only after the controller answers, so Endpoint reports a port only
  // once it is ready.
  if (!waitControllerReady(controller, 5s)) return Errorf("core: 控制接口 {} 未能就绪", controller);

  {
    std::lock_guard lock(mu_);
    port_ = controller;
    secret_ = *secret;
    mixed_ = mixed;
  }
  log_.Info("内核已启动", {{"controller", controller}, {"mixed", mixed}, {"tun", options.TUN.has_value()}});
  return {};
}

// A failed stat is not marked as rejected, so Start retries it. An empty file is rejected without
// running the core; otherwise a failed check is rejected with the reason taken from its output.
Error Supervisor::validateConfig(const Context& ctx) {
  std::error_code ec;
  auto size = fs::file_size(cfgPath_, ec);
  if (ec) return Errorf("core: 配置文件不可读: {}", SystemErrorOf(ec.value(), "stat " + cfgPath_));
  if (size == 0) return Errorf("{}: 配置文件为空", kErrConfigRejected);

  platform::ProcessOptions opts;
  opts.program = exePath_;
  opts.args = {"-d", homeDir_, "-f", cfgPath_, "-t"};
  auto run = platform::RunAndCollect(ctx, opts);
  // An interrupted check says nothing about the configuration.
  if (!run && ctx.Done()) return Errorf("core: 配置检查被中断: {}", run.error());
  // A run that failed for any reason other than cancellation is also treated as a rejected config.
  if (!run) return Errorf("{}: {}", kErrConfigRejected, run.error());
  if (run->status.Success()) return {};
  return Errorf("{}: {}", kErrConfigRejected, firstErrorLine(run->output));
}

Error Supervisor::launch(const Context& ctx, bool tun) { return tun ? launchElevated(ctx) : launchDirect(); }

Error Supervisor::launchDirect() {
  platform::ProcessOptions opts;
  opts.program = exePath_;
  opts.args = {"-d", homeDir_, "-f", cfgPath_};
  opts.output = platform::ProcessOptions::Output::kPipe;
  auto child = platform::ChildProcess::Start(opts);
  if (!child) return Errorf("core: 启动内核进程失败: {}", child.error());
  // Shared by cmd_, the pump task and the reaper, so it lives as long as any of them.
  std::shared_ptr<platform::ChildProcess> process(std::move(*child));
  auto exited = std::make_shared<Signal>();
  {
    std::lock_guard lock(mu_);
    cmd_ = process;
    exited_ = exited;
  }
  // Two tasks per child: the pump reads output until it ends, and the reaper waits for the exit.
  tasks_.Go([this, process](const Context& ctx) { pumpLog(ctx, process); });
  tasks_.Go([this, process, exited](const Context&) { reap(process, exited); });
  return {};
}

// Each line goes both to the ring buffer behind RecentLog and to the debug log.
void Supervisor::pushLine(std::string_view line) {
  logTail_.push(std::string(line));
  log_.Debug("内核", {{"line", line}});
}

void Supervisor::pumpLog(const Context& ctx, std::shared_ptr<platform::ChildProcess> process) {
  // Only the supervisor's own shutdown cuts the reading short.
  auto reg = ctx.OnDone([process] { process->StopReading(); });
  LineSplitter lines;
  std::vector<char> buf(kLineStart);
  auto push = [this](std::string_view line) { pushLine(line); };
  for (;;) {
    auto n = process->Read(buf.data(), buf.size());
    if (!n || *n == 0) {
      lines.Finish(push);
      break;
    }
    // A line that is too long ends reading; its partial text is dropped, not flushed.
    if (!lines.Feed(std::string_view(buf.data(), *n), push)) break;
  }
  reg.Reset();
  process->CloseOutput();
}

void Supervisor::reap(std::shared_ptr<platform::ChildProcess> process, std::shared_ptr<Signal> exited) {
  // Blocks until the child exits. State is cleared only if cmd_ still holds this process, so an
  // exit from an earlier child leaves newer state alone.
  platform::ExitStatus status = process->Wait();
  bool current = false;
  {
    std::lock_guard lock(mu_);
    current = cmd_ == process;
    if (current) {
      cmd_.reset();
      port_ = 0;
      secret_.clear();
      mixed_ = 0;
    }
  }
  // Only now: whoever waits for the exit must find the state already cleared.
  exited->Close();
  if (!current) return;
  if (Error err = status.Err()) {
    log_.Warn("内核进程已退出", {{"err", err}});
  } else {
    log_.Info("内核进程已退出");
  }
}

// Takes the state under the lock and acts outside it, so the reapers, which also lock mu_, can
// finish. cmd_ is copied rather than cleared, so the direct reaper still sees its process as
// current and logs the exit. An elevated host is stopped through its event; a direct child is
// killed, and the exit signal is then awaited for up to 3 s.
void Supervisor::terminate() {
  std::shared_ptr<platform::ChildProcess> cmd;
  std::shared_ptr<ElevatedProcess> elevated;
  std::shared_ptr<Signal> exited;
  CancelFunc tailStop;
  {
    std::lock_guard lock(mu_);
    cmd = cmd_;
    elevated = std::move(elevated_);
    exited = std::move(exited_);
    tailStop = std::move(tailStop_);
    elevated_.reset();
    exited_.reset();
    tailStop_ = nullptr;
    port_ = 0;
    secret_.clear();
    mixed_ = 0;
  }
  // Stops the log-tail task of an elevated core.
  if (tailStop) tailStop();

  if (elevated) {
    constexpr auto kWait = 5s;
    bool ended = elevated->Stop(kWait);
    {
      std::lock_guard lock(mu_);
      cmd_.reset();
    }
    if (ended) {
      log_.Info("提权内核已停止");
    } else {
      log_.Error("提权内核未在预期时间内退出，虚拟网卡可能仍在接管流量", {{"wait", kWait}});
    }
    return;
  }

  if (cmd) {
    // A kill that fails only because the process already finished is not logged.
    if (Error e = cmd->Kill(); e && !e.SameAs(platform::kErrProcessFinished)) {
      log_.Warn("结束内核进程失败", {{"err", e}});
    }
  }
  if (exited && !exited->WaitFor(3s)) log_.Warn("内核进程未在 3 秒内退出");
}

// ---------------------------------------------------------------------------
// Adapter mode: the core runs under an elevated copy of this program.

Error Supervisor::launchElevated(const Context& ctx) {
  // hostExe_ overrides the host program; otherwise this program's own path is used.
  std::string self = hostExe_;
  if (self.empty()) {
    auto path = platform::ExecutablePath();
    if (!path) return Errorf("core: 定位程序自身失败: {}", path.error());
    self = *path;
  }
  const std::string logPath = (fs::path(homeDir_) / "core.log").string();
  // The host gets this process's ID, the core paths, a log file in the home directory and the stop
  // event name.
  auto args = HostArgs(platform::CurrentProcessID(), exePath_, homeDir_, cfgPath_, logPath, stopEventName());
  auto host = startElevatedHost(ctx, self, args);
  if (!host) return host.error();

  auto process = std::make_shared<ElevatedProcess>(std::move(*host));
  // The tail context is independent of Start's ctx, so tailing outlives Start. terminate or
  // reapElevated cancels it through tailStop_.
  auto tail = WithCancel(Background());
  auto exited = std::make_shared<Signal>();
  {
    std::lock_guard lock(mu_);
    elevated_ = process;
    tailStop_ = tail.cancel;
    exited_ = exited;
  }
  tasks_.Go([this, tailCtx = tail.ctx, logPath](const Context& group) {
    // Ends with either the supervisor or the stop of this core.
    auto stop = WithCancel(tailCtx);
    auto reg = group.OnDone(stop.cancel);
    tailCoreLog(stop.ctx, logPath);
  });
  tasks_.Go([this, process, exited](const Context& group) { reapElevated(group, process, exited); });
  return {};
}

Result<ElevatedProcess> Supervisor::startElevatedHost(const Context& ctx, const std::string& exe,
                                                      const std::vector<std::string>& args) {
  // The event is reset before launch, so an earlier set state does not carry over to the new host.
  auto event = platform::NamedEvent::Open(homeDir_, stopEventName());
  if (!event) return Fail(Errorf("core: 事件名无效: {}", event.error()));
  if (Error e = event->Reset()) return Fail(Errorf("core: 重置停止事件失败: {}", e));

  auto process = elevator_->Start(ctx, exe, args);
  if (!process) {
    // A dismissed elevation prompt is reported as kErrUserCancelled.
    if (Is(process.error(), platform::kErrElevationDismissed)) return Fail(kErrUserCancelled);
    return Fail(Errorf("core: 提权启动失败: {}", process.error()));
  }
  // A success without a process handle is treated as a failure.
  if (!*process) return Fail(Error::New("core: 提权启动后未能取得进程句柄"));
  return ElevatedProcess{std::move(*process), *event};
}

// Checks every 500 ms until the group ends, and returns quietly once elevated_ no longer holds
// this process. When the host exits, it closes the signal, then clears the endpoint state and
// stops tailing, rechecking under the lock in case terminate ran in between.
void Supervisor::reapElevated(const Context& ctx, std::shared_ptr<ElevatedProcess> process,
                              std::shared_ptr<Signal> exited) {
  while (!ctx.WaitFor(500ms)) {
    {
      std::lock_guard lock(mu_);
      if (elevated_ != process) return;
    }
    if (process->Running()) continue;
    exited->Close();
    CancelFunc tailStop;
    {
      std::lock_guard lock(mu_);
      if (elevated_ != process) return;
      elevated_.reset();
      port_ = 0;
      secret_.clear();
      mixed_ = 0;
      tailStop = std::move(tailStop_);
      tailStop_ = nullptr;
    }
    if (tailStop) tailStop();
    log_.Warn("提权内核已退出");
    return;
  }
}

// Re-reads from offset every 300 ms until ctx ends. A missing or unstat-able file just waits for
// the next tick, and a file smaller than offset is read again from the start.
void Supervisor::tailCoreLog(const Context& ctx, const std::string& path) {
  std::uintmax_t offset = 0;
  do {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) continue;
    if (size < offset) offset = 0;
    if (size == offset) continue;
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    // Only whole lines are taken; a line still being written is read again
    // on the next tick.
    while (offset < size && std::getline(in, line) && !in.eof()) {
      // Adds the line plus its newline; for example "ab\r\n" moves the offset by 4, because the \r
      // is still in line here.
      offset += line.size() + 1;
      // Overlong lines are skipped but still counted in offset, so they are not read again.
      if (line.size() > kLineMax) continue;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pushLine(line);
    }
  } while (!ctx.WaitFor(300ms));
}

}  // namespace velmora::core
