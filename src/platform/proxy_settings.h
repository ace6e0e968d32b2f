// The current user's system-wide proxy setting, as the desktop keeps it.
//
// On Linux this is GNOME's "org.gnome.system.proxy" (GSettings), which GNOME
// and most toolkits honour. The three values mirror what a Windows user sees:
//   enabled   the proxy is switched on (mode "manual"; off is "none")
//   server    "host:port" when HTTP, HTTPS and SOCKS share one proxy (and no
//             FTP proxy is set), otherwise the per-protocol form
//             "http=host:port;https=host:port;ftp=host:port;socks=host:port"
//             listing only the protocols that have a host
//   bypass    the "ignore-hosts" items joined by ";", empty when the user
//             never set the list
// Writing what Read returned puts back exactly the same setting.
//
// Threading: every call opens its own handle, so calls may come from any
// thread; they are not atomic with respect to each other.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::platform {

struct SystemProxyValues {
  bool enabled = false;
  std::string server;
  std::string bypass;
};

Result<SystemProxyValues> ReadSystemProxy();
// Writes the servers first, then the bypass list, then the switch, and waits
// until the desktop's settings store has them.
Error WriteSystemProxy(const SystemProxyValues& values);
// Tells running programs that the setting changed, where the platform needs
// that; GSettings delivers changes live, so on Linux it does nothing.
Error NotifySystemProxyChanged();

}  // namespace velmora::platform
