// The running core's state: mode, group selections, delay history and the
// connection table. All methods may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace standin {

using Json = nlohmann::ordered_json;

struct Route {
  bool reject = false;
  bool direct = true;              // leave from the machine's own address
  std::vector<std::string> chain;  // leaf first, then each group passed
  std::string rule;                // "Match", "DomainSuffix", …
  std::string rule_payload;
};

struct ConnInfo {
  std::string id;
  std::string network = "tcp";
  std::string type;  // "HTTP", "HTTP Connect", "Socks5", "Socks4"
  std::string source_ip, host, destination_ip;
  int source_port = 0, destination_port = 0;
  std::chrono::system_clock::time_point start;
  Route route;
  std::atomic<int64_t> upload{0}, download{0};
};

class Engine {
 public:
  explicit Engine(Config cfg);

  const Config& config() const { return cfg_; }
  std::string mode() const;
  void set_mode(std::string mode);

  // Picks the outbound for a destination by mode, rules and selections.
  Route Pick(const std::string& host, int port) const;

  // The controller's views.
  Json ProxiesJson() const;
  std::optional<Json> ProxyJson(const std::string& name) const;
  enum class SelectResult { Ok, NotFound, NotSelectable, NoSuchMember };
  SelectResult Select(const std::string& group, const std::string& member);

  // For a delay test: where the named entry's traffic would go (its leaf
  // node's server), nullopt for unknown names. An empty server means the
  // machine itself (DIRECT); reject means the test cannot succeed.
  struct Target {
    std::string server;
    int port = 0;
    bool reject = false;
  };
  std::optional<Target> DelayTarget(const std::string& name) const;
  void RecordDelay(const std::string& name, int delay_ms);

  std::shared_ptr<ConnInfo> Track(std::shared_ptr<ConnInfo> c);
  void Untrack(const std::string& id);
  void CountUp(ConnInfo& c, int64_t n);
  void CountDown(ConnInfo& c, int64_t n);
  Json ConnectionsJson() const;

 private:
  struct Entry {
    std::string name, api_type;
    bool group = false;
    const ProxyDef* proxy = nullptr;
    std::vector<std::string> all;  // groups only
  };
  struct Sample {
    std::chrono::system_clock::time_point time;
    int delay = 0;
  };
  Json EntryJson(const Entry& e) const;  // mu_ held
  // Follows group selections down to a leaf; mu_ held.
  std::vector<std::string> Resolve(const std::string& name) const;

  Config cfg_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> order_;  // listing order
  mutable std::mutex mu_;
  std::string mode_;
  std::map<std::string, std::string> now_;
  std::map<std::string, std::vector<Sample>> history_;
  std::map<std::string, std::shared_ptr<ConnInfo>> conns_;
  std::atomic<int64_t> up_total_{0}, down_total_{0};
};

}  // namespace standin
