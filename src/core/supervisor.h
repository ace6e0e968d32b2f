// Runs the proxy core: picks its ports and controller secret, has the
// subscription rewritten, lets the core check the result, starts it directly
// or through the elevated host (adapter mode), waits for its controller and
// keeps its recent output. Notices when the core ends by itself.
//
// Threading: Start and Stop may be called from any thread and are serialised;
// Running, Endpoint, MixedPort and RecentLog may be called from any thread at
// any time. Background tasks (output reader, exit watcher, log tail) are owned
// by the supervisor and joined by its destructor, which also stops the core.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "core/rewrite.h"
#include "platform/child_process.h"
#include "platform/elevator.h"
#include "platform/named_event.h"

namespace velmora::core {

inline const Error kErrConfigRejected = Error::New("core: 内核拒绝了这份配置");
inline const Error kErrAlreadyRunning = Error::New("core: 内核已在运行");
inline const Error kErrUserCancelled = Error::New("core: 用户取消了管理员授权");

// The last lines of core output, oldest first; spans consecutive core runs.
class RingBuffer {
 public:
  static constexpr size_t kCapacity = 500;
  void push(std::string line);
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_ = std::vector<std::string>(kCapacity);
  size_t next_ = 0;
  bool full_ = false;
};

// A one-shot signal: closed once, waited for by anyone.
class Signal {
 public:
  void Close();
  bool Closed() const;
  // True once closed; false when d passed first.
  bool WaitFor(Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// The reason in a core's check output: the message of the first error line,
// else the last non-empty line, else a fixed text.
std::string firstErrorLine(std::string_view output);
Result<int> freeLoopbackPort();
// Controller port and mixed port, distinct.
Result<std::pair<int, int>> allocatePorts(const std::function<Result<int>()>& free_port = freeLoopbackPort);
// 48 lowercase hexadecimal characters from the system's cryptographic source.
Result<std::string> randomSecret();
bool waitControllerReady(int port, Duration timeout);

// The elevated host seen from the client: asked to stop through the stop
// event, watched through its process.
struct ElevatedProcess {
  std::unique_ptr<platform::ElevatedProcess> process;
  platform::NamedEvent stopEvent;

  bool Running() const { return process && process->Running(); }
  // Sets the stop event and waits; true when the host ended in time.
  bool Stop(Duration timeout);
};

class Supervisor {
 public:
  // A default logger means the process default. The elevator and the host
  // executable (our own by default) are used for adapter mode.
  Supervisor(std::string exePath, std::string homeDir, std::string cfgPath, std::string geoipSrc,
             const log::Logger& logger = {}, std::shared_ptr<platform::Elevator> elevator = nullptr,
             std::string hostExe = "");
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  Error Start(const Context& ctx, std::string_view subscription, const StartOptions& options);
  void Stop();
  bool Running() const;
  // (port, secret) of the running core's controller, or (0, "").
  std::pair<int, std::string> Endpoint() const;
  int MixedPort() const;
  std::vector<std::string> RecentLog() const;

  // The stop event's name for this client process.
  static std::string stopEventName();

 private:
  Error startOnce(const Context& ctx, std::string_view subscription, const StartOptions& options);
  Error validateConfig(const Context& ctx);
  Error launch(const Context& ctx, bool tun);
  Error launchDirect();
  Error launchElevated(const Context& ctx);
  Result<ElevatedProcess> startElevatedHost(const Context& ctx, const std::string& exe,
                                            const std::vector<std::string>& args);
  void pumpLog(const Context& ctx, std::shared_ptr<platform::ChildProcess> process);
  void reap(std::shared_ptr<platform::ChildProcess> process, std::shared_ptr<Signal> exited);
  void reapElevated(const Context& ctx, std::shared_ptr<ElevatedProcess> process, std::shared_ptr<Signal> exited);
  void tailCoreLog(const Context& ctx, const std::string& path);
  void pushLine(std::string_view line);
  void terminate();

  const std::string exePath_, homeDir_, cfgPath_, geoipSrc_;
  const log::Logger log_;
  std::shared_ptr<platform::Elevator> elevator_;
  const std::string hostExe_;

  std::mutex opMu_;  // serialises Start and Stop
  mutable std::mutex mu_;  // guards cmd_ through exited_
  std::shared_ptr<platform::ChildProcess> cmd_;
  std::shared_ptr<ElevatedProcess> elevated_;
  CancelFunc tailStop_;
  int port_ = 0;
  std::string secret_;
  int mixed_ = 0;
  std::shared_ptr<Signal> exited_;

  RingBuffer logTail_;
  TaskGroup tasks_;
};

}  // namespace velmora::core
