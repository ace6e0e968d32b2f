// Finds the public IP address (and its country) that traffic leaves from,
// directly or through the proxy core's local mixed port, by asking public
// lookup services over HTTPS one after another.
//
// Threading: a Prober is immutable after construction; Probe may run on
// several threads at once, each call with its own HTTP client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace velmora::netcheck {

struct IPInfo {
  std::string IP;       // as the service returned it
  std::string Country;  // Chinese where the country table knows it; may be empty

  bool Valid() const;
  // "IP · Country", or the address alone without a country.
  std::string Display() const;
};

// One lookup service.
struct provider {
  std::string name;  // short display name, used in log lines and messages
  std::string url;
  std::function<std::optional<IPInfo>(std::string_view body)> parse;
};

// The answer shapes of the lookup services.
std::optional<IPInfo> parseStatusEnvelope(std::string_view body);
std::optional<IPInfo> parseSuccessFlag(std::string_view body);
std::optional<IPInfo> parseCountryCode(std::string_view body);
std::optional<IPInfo> parseBare(std::string_view body);

// The Chinese name for a country code or English name (exact match after
// trimming); anything else comes back trimmed.
std::string localizeCountry(std::string_view country);

// The lookup setting: up to four pieces, one service per answer shape in the
// order status-envelope, success-flag, country-code, bare. Each piece is
// "name=https://…" or a bare URL, whose host then serves as the name.
// Returns false when a piece is not an http(s) URL.
bool ParseServices(const std::vector<std::string>& pieces, std::vector<provider>& out);

struct ProviderLists {
  std::vector<provider> direct;   // asked without a proxy
  std::vector<provider> proxied;  // asked through the local mixed port
};
// The lists, in the order they are tried, for the services of the setting.
ProviderLists BuildLists(const std::vector<std::string>& services);

class Prober {
 public:
  // The lookup services this build was configured with.
  explicit Prober(log::Logger logger = {});
  // Other services (see ParseServices), for tests and tools.
  Prober(const std::vector<std::string>& services, log::Logger logger);

  // port >= 1 asks through the HTTP proxy 127.0.0.1:port; port <= 0 asks
  // directly, with no proxy of any kind.
  Result<IPInfo> Probe(const Context& ctx, int port) const;

  // When not empty, replaces both built-in lists.
  std::vector<provider> override;
  // Extra trusted certificates (PEM); empty means the system's store.
  std::string ca_file;

 private:
  std::shared_ptr<const ProviderLists> lists_;
  log::Logger log_;
};

Prober NewProber(log::Logger logger = {});

}  // namespace velmora::netcheck
