// Turns a downloaded subscription into the configuration the proxy core runs
// with: controller on loopback with a fresh secret, one local mixed port, no
// LAN access, the virtual adapter on or off, and optionally the core's own
// name resolution sent through a SOCKS5 relay. Everything else in the
// subscription (proxies, groups, rules, unknown keys, key order, tags,
// comments) passes through untouched.
//
// Pure and thread-safe: no files, network, clock or randomness; each call
// works on its own parse tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::core {

// Virtual network adapter settings, present only in adapter mode.
struct TUNOptions {
  std::string Stack;                   // empty means "gvisor"
  std::vector<std::string> DNSHijack;  // empty means {"any:53"}
};

// The options the connection lifecycle uses in adapter mode.
TUNOptions DefaultTUNOptions();

// A SOCKS5 relay through which the core resolves proxy server names. The
// values are validated by the relay probe before they reach the rewrite.
struct DNSRelayOptions {
  std::string Server;  // IP literal of the relay
  int Port = 0;
  std::string User;  // empty: no authentication
  std::string Pass;
  std::string DNS;  // "ip:port" of the DNS server behind the relay
};

// What one start of the core needs besides the subscription.
struct StartOptions {
  std::optional<TUNOptions> TUN;            // present: adapter mode (elevated)
  std::optional<DNSRelayOptions> DNSRelay;  // present: remote DNS on
};

// The reserved name of the relay proxy the rewrite adds; node lists skip it.
inline constexpr std::string_view kRelayProxyName = "内置DNS中转";

inline const Error kErrEmptySubscription = Error::New("core: 订阅配置为空");
inline const Error kErrNotClashConfig = Error::New("core: 订阅内容不是 Clash 配置（拉取时是否漏了 flag=meta？）");

// Rewrites the subscription for one start of the core. `controller` is the
// loopback "127.0.0.1:PORT" address of the REST controller. Errors: the two
// sentinels above, "core: 订阅配置不是合法 YAML: …" (wrapping the parser's
// error) and "core: 序列化配置失败: …".
Result<std::string> Rewrite(std::string_view subscription, std::string_view controller, std::string_view secret,
                            int mixed_port, const std::optional<TUNOptions>& tun,
                            const std::optional<DNSRelayOptions>& dns_relay);

}  // namespace velmora::core
