// Which panel and subscription hosts to use, as resolved at start-up and as
// kept in the cache file "endpoints.json".
//
// Threading: plain values. SubscribeURLCandidates and SelectAPIHost keep no
// state and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace velmora::endpoint {

struct UpdateInfo {
  std::string Version;
  int64_t VersionCode = 0;
  std::string URL;
  bool Force = false;
  std::string Note;

  bool operator==(const UpdateInfo&) const = default;
};

struct DNSRelayInfo {
  std::string Server;
  int64_t Port = 0;
  std::string User;
  std::string Pass;
  std::string DNS;

  bool operator==(const DNSRelayInfo&) const = default;
};

struct Endpoints {
  std::vector<std::string> APIHosts;
  std::vector<std::string> SubHosts;
  std::string Notice;
  std::optional<UpdateInfo> Update;
  std::optional<DNSRelayInfo> DNSRelay;
  int64_t IssuedAt = 0;

  // The subscription URLs to try, in order: the panel's subscription URL
  // moved to each subscription host (in a new random order at every call),
  // then the panel's own URL. Path, query, fragment and user information of
  // the panel URL — and with them the subscription token — are kept.
  std::vector<std::string> SubscribeURLCandidates(std::string_view panel_url) const;

  bool operator==(const Endpoints&) const = default;
};

json::Json ToJson(const Endpoints& e);
velmora::Result<Endpoints> EndpointsFromJson(const json::Json& j);

// Answers whether host is healthy; called with the caller's context.
using ProbeFunc = std::function<bool(const Context& ctx, const std::string& host)>;

// Probes hosts one after another and returns the first healthy one with
// true. When none answers (or ctx ends first) it returns the first host with
// false, since the caller goes on with it anyway; no hosts gives ("", false).
std::pair<std::string, bool> SelectAPIHost(const Context& ctx, const std::vector<std::string>& hosts,
                                           const ProbeFunc& probe);

}  // namespace velmora::endpoint
