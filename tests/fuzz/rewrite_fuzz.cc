// Subscriptions come from outside: any bytes must give either text or an
// error, never a crash or a leak. The output is rewritten again as well, as
// the rewrite's own output is its most common input after a restart.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::core;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  DNSRelayOptions relay{.Server = "10.0.0.1", .Port = 1080, .User = "u", .Pass = "p", .DNS = "10.0.0.2:53"};
  velmora::Result<std::string> once = Rewrite(in, "127.0.0.1:9090", "s", 7890, DefaultTUNOptions(), relay);
  if (!once) return 0;
  // libfyaml 0.7.12 cannot read an empty block-sequence item back, so a
  // failure here is not a finding; a crash is.
  velmora::Result<std::string> twice = Rewrite(*once, "127.0.0.1:9090", "s", 7890, std::nullopt, relay);
  (void)twice;
  return 0;
}
