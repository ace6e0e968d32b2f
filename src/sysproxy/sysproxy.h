// Takes over the user's system proxy setting while the client is connected
// and puts the user's own setting back afterwards, also after a crash: the
// setting found before the first change is kept in a state file until it has
// been restored.
//
// Threading: Enable, Disable, RecoverStale and Active serialise on one mutex
// and may be called from any thread. Current reads the setting without it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace velmora::paths {
struct Layout;
}

namespace velmora::sysproxy {

// The per-user proxy setting; also the record of the state file.
struct Settings {
  bool Enabled = false;
  std::string Server;
  std::string Override;
  bool operator==(const Settings&) const = default;
};

// What the proxy is told to bypass while it is taken over: the loopback
// names, the private IPv4 ranges and plain host names.
inline constexpr std::string_view kBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";

// Where the setting is kept. Errors carry no module prefix.
class store {
 public:
  virtual ~store() = default;
  virtual Result<Settings> read() = 0;
  virtual Error write(const Settings& s) = 0;
  virtual Error notify() = 0;
};

// The desktop's own setting (GSettings on Linux).
class systemStore : public store {
 public:
  Result<Settings> read() override;
  Error write(const Settings& s) override;
  Error notify() override;
};

class Manager {
 public:
  // A default-constructed logger writes through the process default.
  Manager(std::shared_ptr<store> st, std::string statePath, log::Logger logger = {});

  // Points the system proxy at 127.0.0.1:port.
  Error Enable(int port);
  // Puts back the saved setting, whether or not this run changed anything.
  Error Disable();
  // Puts back a setting an earlier run left behind; true when it did.
  Result<bool> RecoverStale();
  bool Active() const;
  // The present setting, for the diagnostic report.
  Result<Settings> Current() const;

 private:
  Error restoreLocked();

  std::shared_ptr<store> store_;
  std::string statePath_;
  log::Logger log_;
  mutable std::mutex mu_;
  bool active_ = false;
};

std::unique_ptr<Manager> newWithStore(std::shared_ptr<store> st, std::string statePath, log::Logger logger = {});

// The manager the client uses: the desktop's setting and the state file of
// the data layout.
std::unique_ptr<Manager> NewDefaultManager(const paths::Layout& layout, log::Logger logger = {});

// The cleanup run mode: repairs a setting an earlier run left behind and logs
// the outcome on logger. Returns what RecoverStale returned.
Result<bool> RunCleanup(const paths::Layout& layout, log::Logger logger = {});

// State file encoding, exposed for tests.
std::string EncodeState(const Settings& s);
Result<Settings> DecodeState(std::string_view bytes);

}  // namespace velmora::sysproxy
