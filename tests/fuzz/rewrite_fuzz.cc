// Subscriptions come from outside: any bytes must give either text or an
// error, never a crash, a leak or text the rewrite cannot read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  DNSRelayOptions relay{.Server = "10.0.0.1", .Port = 1080, .User = "u", .Pass = "p", .DNS = "10.0.0.2:53"};
  velmora::Result<std::string> once = Rewrite(in, "127.0.0.1:9090", "s", 7890, DefaultTUNOptions(), relay);
  if (!once) return 0;
  // The output is fed to the core as is, so it must itself be rewritable.
  velmora::Result<std::string> twice = Rewrite(*once, "127.0.0.1:9090", "s", 7890, DefaultTUNOptions(), relay);
  if (!twice) std::abort();
  return 0;
}
