// Values fixed when the client is built: brand, version, where endpoint
// documents live, fallback hosts, the built-in DNS relay, probe targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::buildinfo {

struct BrandInfo {
  std::string Name;  // shown to the user
  std::string ID;    // used in file, object and protocol names
};

// The brand of this build. An unknown site key stops the process at start.
const BrandInfo& Brand();
// The brand for a site key, or nullopt when the table has no such key.
std::optional<BrandInfo> BrandFor(std::string_view site_key);

std::string_view Version();
std::string_view EndpointsKey();
std::string_view EndpointsFingerprint();
std::vector<std::string> Sources();
std::vector<std::string> FallbackHosts();
// Endpoint discovery needs a key and at least one document URL.
bool Configured();

struct RelayInfo {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string dns;
};
// The built-in relay; nullopt when the setting is empty or malformed.
std::optional<RelayInfo> Relay();
std::optional<RelayInfo> ParseRelay(std::string_view setting);

// Exit-IP lookup URLs, node delay test URL and the relay DNS probe name.
std::vector<std::string> IPLookupURLs();
std::string_view DelayTestURL();
std::string_view DNSProbeName();

// Splits at ",", trims each piece, drops empty ones, keeps the order.
std::vector<std::string> SplitClean(std::string_view text);

}  // namespace velmora::buildinfo
