/*
 * Holds the routing state built from a Config: one entry for each builtin, proxy and group, a
 * synthetic GLOBAL selector, the current choice of each group, delay samples by name and the
 * tracked connections. Pick chooses a target from the mode and the first matching rule, then
 * follows group selections down to a leaf. The controller reads and changes the same state through
 * the JSON methods and Select. The maps and mode are guarded by mu_, while byte counters are
 * atomics updated without the lock.
 */
#include "engine.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/text.h"
#include "logfmt.h"

namespace standin {
namespace {

// Must cover every name in kBuiltins, because the constructor looks each one up with at().
const std::map<std::string, std::string>& BuiltinTypes() {
  static const std::map<std::string, std::string> m = {{"DIRECT", "Direct"},
                                                       {"REJECT", "Reject"},
                                                       {"REJECT-DROP", "RejectDrop"},
                                                       {"PASS", "Pass"},
                                                       {"COMPATIBLE", "Compatible"}};
  return m;
}

// Case-insensitive. It matches the suffix itself or any name ending in "." plus the suffix, so
// "a.example.com" matches "example.com" and "badexample.com" does not.
bool MatchSuffix(const std::string& host, const std::string& suffix) {
  std::string h = velmora::text::ToLowerASCII(host), s = velmora::text::ToLowerASCII(suffix);
  return h == s || (h.size() > s.size() && h.ends_with(s) && h[h.size() - s.size() - 1] == '.');
}

bool MatchCIDR(const std::string& host, const std::string& cidr) {
  auto slash = cidr.find('/');
  std::string net = cidr.substr(0, slash);
  // Without "/n", bits is -1, which the clamp below turns into the full length, making this an
  // exact address match.
  int bits = slash == std::string::npos ? -1 : std::atoi(cidr.c_str() + slash + 1);
  unsigned char a[16], b[16];
  int len = 0;
  // Host and network must parse in the same family, so a domain name or mixed families never
  // match.
  if (inet_pton(AF_INET, host.c_str(), a) == 1 && inet_pton(AF_INET, net.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), a) == 1 && inet_pton(AF_INET6, net.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) bits = len * 8;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

// Gives the controller's names for rule types. IP-CIDR6 shares the name IPCIDR, and any other type
// passes through unchanged.
std::string RuleName(const std::string& type) {
  if (type == "MATCH") return "Match";
  if (type == "DOMAIN-SUFFIX") return "DomainSuffix";
  if (type == "DOMAIN") return "Domain";
  if (type == "DOMAIN-KEYWORD") return "DomainKeyword";
  if (type == "IP-CIDR" || type == "IP-CIDR6") return "IPCIDR";
  return type;
}

// Rule types the stand-in evaluates; others never match.
bool RuleMatches(const RuleDef& r, const std::string& host) {
  if (r.type == "MATCH") return true;
  // DOMAIN is a case-insensitive equality test, and DOMAIN-KEYWORD below is a case-insensitive
  // substring test.
  if (r.type == "DOMAIN") return velmora::text::EqualFoldASCII(host, r.payload);
  if (r.type == "DOMAIN-SUFFIX") return MatchSuffix(host, r.payload);
  if (r.type == "DOMAIN-KEYWORD") {
    return velmora::text::ToLowerASCII(host).find(velmora::text::ToLowerASCII(r.payload)) != std::string::npos;
  }
  if (r.type == "IP-CIDR" || r.type == "IP-CIDR6") return MatchCIDR(host, r.payload);
  return false;
}

}  // namespace

// Listing order is builtins, then proxies, then groups, then GLOBAL. GLOBAL offers DIRECT and
// REJECT, then every proxy and group, and starts on DIRECT. Each proxy entry keeps a pointer into
// cfg_.proxies, which is not changed after construction.
Engine::Engine(Config cfg) : cfg_(std::move(cfg)), mode_(cfg_.mode) {
  for (const std::string& b : kBuiltins) {
    entries_[b] = Entry{.name = b, .api_type = BuiltinTypes().at(b)};
    order_.push_back(b);
  }
  Entry global{.name = "GLOBAL", .api_type = "Selector", .group = true};
  global.all = {"DIRECT", "REJECT"};
  for (const ProxyDef& p : cfg_.proxies) {
    entries_[p.name] = Entry{.name = p.name, .api_type = ProxyTypeName(p.type), .proxy = &p};
    order_.push_back(p.name);
    global.all.push_back(p.name);
  }
  for (const GroupDef& g : cfg_.groups) {
    entries_[g.name] = Entry{.name = g.name, .api_type = GroupTypeName(g.type), .group = true, .all = g.members};
    order_.push_back(g.name);
    global.all.push_back(g.name);
    // front() needs a non-empty member list, which ParseGroups guarantees by adding COMPATIBLE to
    // empty groups.
    now_[g.name] = g.members.front();
  }
  now_["GLOBAL"] = global.all.front();
  entries_["GLOBAL"] = std::move(global);
  order_.push_back("GLOBAL");
}

std::string Engine::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void Engine::set_mode(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}

// Reads entries_ and now_ without locking; both callers hold mu_. The walk stops at a non-group,
// an unknown name or after 64 steps. Reversing puts the leaf first and the start last: GLOBAL
// selecting "Auto", which selects "hk1", gives ["hk1", "Auto", "GLOBAL"].
std::vector<std::string> Engine::Resolve(const std::string& name) const {
  std::vector<std::string> path;
  std::string cur = name;
  // Groups may select each other in a cycle; a bounded walk ends it.
  for (int depth = 0; depth < 64; ++depth) {
    path.push_back(cur);
    auto it = entries_.find(cur);
    if (it == entries_.end() || !it->second.group) break;
    auto sel = now_.find(cur);
    if (sel == now_.end()) break;
    cur = sel->second;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

Route Engine::Pick(const std::string& host, int /*port*/) const {
  std::lock_guard lock(mu_);
  Route r;
  std::string target;
  if (mode_ == "direct") {
    target = "DIRECT";
  } else if (mode_ == "global") {
    target = "GLOBAL";
  } else {
    // In rule mode the first matching rule in file order wins. If none matches, the target is
    // DIRECT and the rule fields stay empty.
    target = "DIRECT";
    for (const RuleDef& rule : cfg_.rules) {
      if (RuleMatches(rule, host)) {
        target = rule.target;
        r.rule = RuleName(rule.type);
        r.rule_payload = rule.payload;
        break;
      }
    }
  }
  r.chain = Resolve(target);
  const std::string& leaf = r.chain.front();
  auto it = entries_.find(leaf);
  // A group still at the front means the walk ended on a group without reaching a leaf, and such a
  // route is rejected.
  r.reject = leaf == "REJECT" || leaf == "REJECT-DROP" || (it != entries_.end() && it->second.group);
  // PASS and COMPATIBLE route the same way as DIRECT.
  r.direct = leaf == "DIRECT" || leaf == "PASS" || leaf == "COMPATIBLE" ||
             (it != entries_.end() && it->second.proxy && it->second.proxy->type == "direct");
  if (it != entries_.end() && it->second.proxy && it->second.proxy->type == "reject") r.reject = true;
  return r;
}

// Called with mu_ held. A name is alive when it has no samples or its latest delay is above 0. udp
// comes from the proxy's flag; otherwise it is true only for DIRECT and groups. now and all are
// added only for groups.
Json Engine::EntryJson(const Entry& e) const {
  Json j;
  j["name"] = e.name;
  j["type"] = e.api_type;
  auto h = history_.find(e.name);
  bool alive = h == history_.end() || h->second.empty() || h->second.back().delay > 0;
  j["alive"] = alive;
  Json hist = Json::array();
  if (h != history_.end()) {
    for (const Sample& s : h->second) hist.push_back(Json{{"time", Timestamp(s.time)}, {"delay", s.delay}});
  }
  j["history"] = hist;
  j["udp"] = e.proxy ? e.proxy->udp : (e.name == "DIRECT" || e.group);
  if (e.group) {
    j["now"] = now_.at(e.name);
    j["all"] = e.all;
  }
  return j;
}

Json Engine::ProxiesJson() const {
  std::lock_guard lock(mu_);
  Json proxies = Json::object();
  for (const std::string& name : order_) proxies[name] = EntryJson(entries_.at(name));
  return Json{{"proxies", proxies}};
}

std::optional<Json> Engine::ProxyJson(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return EntryJson(it->second);
}

Engine::SelectResult Engine::Select(const std::string& group, const std::string& member) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(group);
  if (it == entries_.end()) return SelectResult::NotFound;
  const std::string& t = it->second.api_type;
  // Only Selector, URLTest and Fallback groups accept a choice. GLOBAL is a Selector, so it can be
  // switched too.
  if (!it->second.group || (t != "Selector" && t != "URLTest" && t != "Fallback")) return SelectResult::NotSelectable;
  if (std::find(it->second.all.begin(), it->second.all.end(), member) == it->second.all.end()) {
    return SelectResult::NoSuchMember;
  }
  now_[group] = member;
  return SelectResult::Ok;
}

// Resolves the name to its current leaf. server and port are filled only for a proxy that has a
// server, so an empty server tells the caller to dial directly. reject covers the same cases as in
// Pick.
std::optional<Engine::Target> Engine::DelayTarget(const std::string& name) const {
  std::lock_guard lock(mu_);
  if (!entries_.contains(name)) return std::nullopt;
  const std::string leaf = Resolve(name).front();
  const Entry& e = entries_.at(leaf);
  Target t;
  if (e.proxy && !e.proxy->server.empty()) {
    t.server = e.proxy->server;
    t.port = e.proxy->port;
  }
  t.reject = leaf == "REJECT" || leaf == "REJECT-DROP" || e.group || (e.proxy && e.proxy->type == "reject");
  return t;
}

void Engine::RecordDelay(const std::string& name, int delay_ms) {
  std::lock_guard lock(mu_);
  auto& h = history_[name];
  // A delay of 0 records a failure and makes the name not alive in EntryJson. Only the 10 newest
  // samples are kept, with the oldest dropped first.
  h.push_back(Sample{std::chrono::system_clock::now(), delay_ms});
  // The real core keeps a short window of samples.
  if (h.size() > 10) h.erase(h.begin());
}

// Connections are keyed by id, so a second connection with the same id replaces the first. The
// same pointer is returned for the caller to keep.
std::shared_ptr<ConnInfo> Engine::Track(std::shared_ptr<ConnInfo> c) {
  std::lock_guard lock(mu_);
  conns_[c->id] = c;
  return c;
}

void Engine::Untrack(const std::string& id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
}

// Takes no lock because the per-connection and total counters are atomics, so bytes can be counted
// while ConnectionsJson reads them.
void Engine::CountUp(ConnInfo& c, int64_t n) {
  c.upload += n;
  up_total_ += n;
}

void Engine::CountDown(ConnInfo& c, int64_t n) {
  c.download += n;
  down_total_ += n;
}

Json Engine::ConnectionsJson() const {
  std::lock_guard lock(mu_);
  Json j;
  j["downloadTotal"] = down_total_.load();
  j["uploadTotal"] = up_total_.load();
  if (conns_.empty()) {
    // The real core sends null, not an empty list, for no connections.
    j["connections"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& [id, c] : conns_) {
      // Ports are sent as strings.
      Json meta = {{"network", c->network},
                   {"type", c->type},
                   {"sourceIP", c->source_ip},
                   {"destinationIP", c->destination_ip},
                   {"sourcePort", std::to_string(c->source_port)},
                   {"destinationPort", std::to_string(c->destination_port)},
                   {"host", c->host}};
      list.push_back(Json{{"id", c->id},
                          {"metadata", meta},
                          {"upload", c->upload.load()},
                          {"download", c->download.load()},
                          {"start", Timestamp(c->start)},
                          {"chains", c->route.chain},
                          {"rule", c->route.rule},
                          {"rulePayload", c->route.rule_payload}});
    }
    j["connections"] = list;
  }
  // memory is always reported as 0.
  j["memory"] = 0;
  return j;
}

}  // namespace standin
