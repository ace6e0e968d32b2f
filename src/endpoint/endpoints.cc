/*
 * Turns resolved Endpoints into usable choices, and converts them to and from JSON.
 * SubscribeURLCandidates turns the panel URL and SubHosts into a randomly ordered list of
 * alternative URLs, with the panel itself last. SelectAPIHost walks the API hosts with a
 * caller-supplied probe. ToJson and EndpointsFromJson round-trip every field, including the
 * optional update and DNS relay blocks.
 */
#include "endpoint/endpoints.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>

#include "base/http.h"
#include "base/text.h"
#include "endpoint/url.h"

namespace velmora::endpoint {

namespace {

// A host text as it may stand in a URL: anything a host cannot hold is
// percent-escaped, so a stray "/" or "?" cannot move into the path or query.
std::string EscapeHost(std::string_view host) { return http::PercentEscape(host, "-._~!$&'()*+,;=:[]%"); }

// Linear search; the first occurrence keeps its place and later duplicates are dropped.
void AppendUnique(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

// One generator per thread, seeded once from random_device, so shuffling needs no lock.
std::mt19937_64& Random() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

// An empty panel gives no candidates. A panel that does not parse, or has no host, is returned
// alone, as is one with no non-blank SubHosts.
std::vector<std::string> Endpoints::SubscribeURLCandidates(std::string_view panel_url) const {
  std::string panel(text::TrimSpace(panel_url));
  if (panel.empty()) return {};
  std::optional<URL> base = ParseURL(panel);
  if (!base || base->host.empty()) return {panel};
  std::vector<std::string> hosts;
  for (const std::string& h : SubHosts) {
    std::string t(text::TrimSpace(h));
    if (!t.empty()) hosts.push_back(std::move(t));
  }
  if (hosts.empty()) return {panel};
  // The order among the sub hosts changes from call to call.
  std::shuffle(hosts.begin(), hosts.end(), Random());

  std::vector<std::string> out;
  for (const std::string& h : hosts) {
    URL u = *base;
    // A sub host that parses with a host contributes only its scheme and host; everything else
    // comes from the panel URL.
    if (std::optional<URL> full = ParseURL(h); full && !full->host.empty()) {
      u.scheme = full->scheme;
      u.host = full->host;
    } else {
      std::string_view bare = h;
      // A bare host such as "//s.example/" is stripped to "s.example"; one that is empty after
      // stripping is skipped.
      if (bare.starts_with("//")) bare.remove_prefix(2);
      if (bare.ends_with("/")) bare.remove_suffix(1);
      if (bare.empty()) continue;
      u.host = EscapeHost(bare);
    }
    // A host that is the panel's own would put the panel URL among the
    // hosts; it belongs at the end, as the last resort.
    if (std::string candidate = u.String(); candidate != panel) AppendUnique(out, std::move(candidate));
  }
  out.push_back(panel);
  return out;
}

std::pair<std::string, bool> SelectAPIHost(const Context& ctx, const std::vector<std::string>& hosts,
                                           const ProbeFunc& probe) {
  // An empty list returns an empty host and false.
  if (hosts.empty()) return {"", false};
  for (const std::string& host : hosts) {
    // Stops probing once ctx is done; a null probe confirms nothing.
    if (ctx.Done()) break;
    if (probe && probe(ctx, host)) return {host, true};
  }
  // When no probe succeeds, the first host is returned with false, so the caller gets a usable
  // host but knows it was not confirmed.
  return {hosts.front(), false};
}

json::Json ToJson(const Endpoints& e) {
  json::Json j = json::Json::object();
  // Both host lists are always written, even when empty; issued_at is always written too.
  j["api_hosts"] = e.APIHosts;
  j["sub_hosts"] = e.SubHosts;
  json::PutOmitEmpty(j, "notice", e.Notice);
  if (e.Update) {
    json::Json u = json::Json::object();
    u["version"] = e.Update->Version;
    json::PutOmitEmpty(u, "version_code", e.Update->VersionCode);
    u["url"] = e.Update->URL;
    json::PutOmitEmpty(u, "force", e.Update->Force);
    json::PutOmitEmpty(u, "note", e.Update->Note);
    j["update"] = std::move(u);
  }
  if (e.DNSRelay) {
    json::Json d = json::Json::object();
    d["server"] = e.DNSRelay->Server;
    d["port"] = e.DNSRelay->Port;
    json::PutOmitEmpty(d, "user", e.DNSRelay->User);
    json::PutOmitEmpty(d, "pass", e.DNSRelay->Pass);
    d["dns"] = e.DNSRelay->DNS;
    j["dns_relay"] = std::move(d);
  }
  j["issued_at"] = e.IssuedAt;
  return j;
}

velmora::Result<Endpoints> EndpointsFromJson(const json::Json& j) {
  if (!j.is_object()) return Fail(Error::New("json: endpoints: expected an object"));
  Endpoints e;
  json::Reader r(j, "endpoints");
  r.StringList("api_hosts", e.APIHosts).StringList("sub_hosts", e.SubHosts).String("notice", e.Notice);
  r.Int("issued_at", e.IssuedAt);
  if (Error err = r.Err()) return Fail(err);
  if (const json::Json* u = r.Field("update")) {
    UpdateInfo info;
    json::Reader ur(*u, "update");
    ur.String("version", info.Version)
        .Int("version_code", info.VersionCode)
        .String("url", info.URL)
        .Bool("force", info.Force)
        .String("note", info.Note);
    if (Error err = ur.Err()) return Fail(err);
    e.Update = std::move(info);
  }
  if (const json::Json* d = r.Field("dns_relay")) {
    DNSRelayInfo relay;
    json::Reader dr(*d, "dns_relay");
    dr.String("server", relay.Server)
        .Int("port", relay.Port)
        .String("user", relay.User)
        .String("pass", relay.Pass)
        .String("dns", relay.DNS);
    if (Error err = dr.Err()) return Fail(err);
    e.DNSRelay = std::move(relay);
  }
  return e;
}

}  // namespace velmora::endpoint
