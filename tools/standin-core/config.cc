/*
 * Turns a YAML configuration text into a Config and checks it. ParseConfig sets up libfyaml with
 * its diagnostics captured into a string, loads one document and hands the root mapping to
 * ParseRoot. ParseRoot reads the scalar settings first, then proxies, groups and rules in that
 * order. One set of names, seeded with the builtins and GLOBAL, is shared by those three passes,
 * so every name is unique across them and rules and group members can only refer to names already
 * in it. The small field readers treat a missing or null key as "keep the default", and each check
 * returns the first Error it meets.
 */
#include "config.h"

#include <fmt/format.h>
#include <libfyaml.h>

#include <charconv>
#include <memory>
#include <set>

#include "base/text.h"
#include "logfmt.h"

namespace standin {
namespace {

using velmora::Error;
using velmora::Fail;

struct DocFree {
  void operator()(fy_document* d) const { fy_document_destroy(d); }
};
struct ParserFree {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagFree {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};

// Keeps the first error the parser reports, as "line L:C: message"; the
// library's own prefix names a memory address, which helps nobody.
void CaptureDiag(fy_diag*, void* user, const char* buf, size_t len) {
  // out is the std::string that ParseConfig passes as user data; once it holds text, later reports
  // are dropped.
  auto* out = static_cast<std::string*>(user);
  std::string_view s(buf, len);
  size_t e = s.find(": error: ");
  if (!out->empty() || e == std::string_view::npos) return;
  std::string_view where = s.substr(0, e);
  if (size_t gt = where.rfind('>'); gt != std::string_view::npos) where.remove_prefix(gt + 1);
  if (where.starts_with(":")) where.remove_prefix(1);
  // 9 is the length of ": error: ".
  std::string_view msg = s.substr(e + 9);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
  *out = fmt::format("line {}: {}", where, msg);
}

// A null node is never of any type, so callers can pass the result of Get without checking it
// first.
bool Is(fy_node* n, fy_node_type t) { return n && fy_node_get_type(n) == t; }

// Returns empty for null, mappings and sequences, so a non-scalar key never equals a looked-up
// key.
std::string Text(fy_node* n) {
  if (!Is(n, FYNT_SCALAR)) return {};
  size_t len = 0;
  const char* p = fy_node_get_scalar(n, &len);
  return p ? std::string(p, len) : std::string();
}

// Scans linearly and returns the value of the first pair whose scalar key equals key, so later
// duplicate keys are never seen. A null or non-mapping map yields nullptr.
fy_node* Get(fy_node* map, std::string_view key) {
  if (!Is(map, FYNT_MAPPING)) return nullptr;
  void* it = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(map, &it)) {
    fy_node* k = fy_node_pair_key(p);
    if (Is(k, FYNT_SCALAR) && Text(k) == key) return fy_node_pair_value(p);
  }
  return nullptr;
}

// A missing key counts as null. Only plain scalars qualify, so a quoted "null" or "" is a real
// string, while an empty plain value such as "port:" is null.
bool IsNull(fy_node* n) {
  if (!n) return true;
  if (!Is(n, FYNT_SCALAR) || fy_node_get_style(n) != FYNS_PLAIN) return false;
  std::string t = Text(n);
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// Decimal, 0x, 0o forms of YAML integers; no sign beyond "-".
bool ParseInt(const std::string& s, long long& out) {
  if (s.empty()) return false;
  int base = 10;
  std::string_view v = s;
  bool neg = false;
  // A leading '+' is accepted and dropped as well. The sign is applied after parsing, so "-0x10"
  // parses 16 and then gives -16.
  if (v[0] == '-' || v[0] == '+') {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.starts_with("0x")) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.starts_with("0o")) {
    base = 8;
    v.remove_prefix(2);
  }
  // Rejects a bare sign or a bare prefix such as "-" or "0x".
  if (v.empty()) return false;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
  // The whole remainder must be digits of the base, so "80abc" or a value that overflows long long
  // fails.
  if (ec != std::errc() || ptr != v.data() + v.size()) return false;
  if (neg) out = -out;
  return true;
}

bool ParseBool(const std::string& s, bool& out) {
  // Only these exact spellings match, so "tRue", "1" or "y" fail. out is written only when a
  // spelling matches.
  static const std::set<std::string> yes = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::set<std::string> no = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  if (yes.contains(s)) return out = true, true;
  if (no.contains(s)) return out = false, true;
  return false;
}

// A missing or null key leaves out at its default. Otherwise the value must be an integer in
// 0..65535; for example "0x1F90" gives 8080. where prefixes the message, as in "proxy hk: ".
Error PortField(fy_node* map, const char* key, int& out, std::string_view where) {
  fy_node* n = Get(map, key);
  if (IsNull(n)) return {};
  long long v = 0;
  if (!Is(n, FYNT_SCALAR) || !ParseInt(Text(n), v) || v < 0 || v > 65535) {
    return Error::New(fmt::format("{}{}: invalid port {}", where, key, velmora::text::Quote(Text(n))));
  }
  out = static_cast<int>(v);
  return {};
}

// A missing or null key keeps out's default. Any other value must be one of ParseBool's spellings,
// or the message quotes what was written.
Error BoolField(fy_node* map, const char* key, bool& out, std::string_view where) {
  fy_node* n = Get(map, key);
  if (IsNull(n)) return {};
  if (!Is(n, FYNT_SCALAR) || !ParseBool(Text(n), out)) {
    return Error::New(fmt::format("{}{}: cannot unmarshal {} into bool", where, key, velmora::text::Quote(Text(n))));
  }
  return {};
}

// Accepts any scalar as its text, including numbers such as 8080.
Error StringField(fy_node* map, const char* key, std::string& out, std::string_view where) {
  fy_node* n = Get(map, key);
  if (IsNull(n)) return {};
  if (!Is(n, FYNT_SCALAR)) return Error::New(fmt::format("{}{}: expected a string", where, key));
  out = Text(n);
  return {};
}

// Appends to out without clearing it. A null or non-scalar item fails the whole list.
Error StringList(fy_node* map, const char* key, std::vector<std::string>& out, std::string_view where) {
  fy_node* n = Get(map, key);
  if (IsNull(n)) return {};
  if (!Is(n, FYNT_SEQUENCE)) return Error::New(fmt::format("{}{}: expected a list", where, key));
  void* it = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(n, &it)) {
    if (!Is(item, FYNT_SCALAR)) return Error::New(fmt::format("{}{}: expected a list of strings", where, key));
    out.push_back(Text(item));
  }
  return {};
}

// Types that need no server of their own.
bool Serverless(std::string_view type) { return type == "direct" || type == "reject" || type == "dns"; }

// Fills c.proxies in file order. Messages name an entry by its index until its name is read, and
// by name after that. The type is lower-cased after the empty check, so "SS" is stored as "ss".
Error ParseProxies(fy_node* root, Config& c, std::set<std::string>& names) {
  fy_node* list = Get(root, "proxies");
  if (IsNull(list)) return {};
  if (!Is(list, FYNT_SEQUENCE)) return Error::New("proxies: expected a list");
  void* it = nullptr;
  int index = 0;
  while (fy_node* n = fy_node_sequence_iterate(list, &it)) {
    std::string where = fmt::format("proxy {}: ", index++);
    if (!Is(n, FYNT_MAPPING)) return Error::New(where + "expected a mapping");
    ProxyDef p;
    if (Error e = StringField(n, "name", p.name, where)) return e;
    if (p.name.empty()) return Error::New(where + "missing name");
    where = fmt::format("proxy {}: ", p.name);
    if (Error e = StringField(n, "type", p.type, where)) return e;
    if (p.type.empty()) return Error::New(where + "missing type");
    p.type = velmora::text::ToLowerASCII(p.type);
    if (Error e = StringField(n, "server", p.server, where)) return e;
    if (Error e = PortField(n, "port", p.port, where)) return e;
    if (Error e = BoolField(n, "udp", p.udp, where)) return e;
    // Port 0 counts as missing here, because PortField leaves the default 0 both for an absent key
    // and for an explicit 0.
    if (!Serverless(p.type)) {
      if (p.server.empty()) return Error::New(where + "missing server");
      if (p.port <= 0) return Error::New(where + "missing port");
    }
    // The insert comes after every field check, so a broken entry reports its field error rather
    // than a duplicate. A name equal to a builtin, GLOBAL or an earlier proxy is a duplicate.
    if (!names.insert(p.name).second) return Error::New(fmt::format("proxy {} is the duplicate name", p.name));
    c.proxies.push_back(std::move(p));
  }
  return {};
}

// Groups enter the same names set after all proxies, so a group cannot reuse a proxy's name. A
// missing type lower-cases to "" and is reported as unsupported.
Error ParseGroups(fy_node* root, Config& c, std::set<std::string>& names) {
  fy_node* list = Get(root, "proxy-groups");
  if (IsNull(list)) return {};
  if (!Is(list, FYNT_SEQUENCE)) return Error::New("proxy-groups: expected a list");
  void* it = nullptr;
  int index = 0;
  while (fy_node* n = fy_node_sequence_iterate(list, &it)) {
    std::string where = fmt::format("proxy group[{}]: ", index++);
    if (!Is(n, FYNT_MAPPING)) return Error::New(where + "expected a mapping");
    GroupDef g;
    if (Error e = StringField(n, "name", g.name, where)) return e;
    if (g.name.empty()) return Error::New(where + "missing name");
    where = fmt::format("proxy group {}: ", g.name);
    if (Error e = StringField(n, "type", g.type, where)) return e;
    g.type = velmora::text::ToLowerASCII(g.type);
    if (GroupTypeName(g.type).empty()) return Error::New(fmt::format("{}unsupported type {}", where, Value(g.type)));
    if (Error e = StringList(n, "proxies", g.members, where)) return e;
    if (Error e = StringField(n, "url", g.url, where)) return e;
    if (!names.insert(g.name).second) return Error::New(fmt::format("proxy group {} is the duplicate name", g.name));
    c.groups.push_back(std::move(g));
  }
  // Members may name groups defined later, so they are checked once all are
  // known.
  for (GroupDef& g : c.groups) {
    // A member may be a builtin, GLOBAL, a proxy or any group, including the group itself. Every
    // group leaves this loop with at least one member.
    for (const std::string& m : g.members) {
      if (!names.contains(m)) return Error::New(fmt::format("proxy group {}: proxy '{}' not found", g.name, m));
    }
    // A group fed only by providers the stand-in does not fetch still needs
    // a member to select, as the real core falls back to COMPATIBLE.
    if (g.members.empty()) g.members.push_back("COMPATIBLE");
  }
  return {};
}

// Each rule is a scalar split on commas, with each part trimmed. The first part is the type,
// upper-cased, and the last part is the target, which must be a known name.
Error ParseRules(fy_node* root, Config& c, const std::set<std::string>& names) {
  fy_node* list = Get(root, "rules");
  if (IsNull(list)) return {};
  if (!Is(list, FYNT_SEQUENCE)) return Error::New("rules: expected a list");
  void* it = nullptr;
  int index = 0;
  while (fy_node* n = fy_node_sequence_iterate(list, &it)) {
    int i = index++;
    if (!Is(n, FYNT_SCALAR)) return Error::New(fmt::format("rules[{}]: expected a string", i));
    RuleDef r;
    r.text = Text(n);
    std::vector<std::string> parts = velmora::text::Split(r.text, ",");
    for (std::string& p : parts) p = std::string(velmora::text::TrimSpace(p));
    // Trailing options such as no-resolve follow the target.
    while (parts.size() > 2 && (parts.back() == "no-resolve" || parts.back() == "src")) parts.pop_back();
    if (parts.size() < 2) return Error::New(fmt::format("rules[{}] [{}] error: format invalid", i, r.text));
    r.type = velmora::text::ToLowerASCII(parts[0]);
    for (char& ch : r.type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    r.target = parts.back();
    // A two-part rule other than MATCH gets an empty payload. For MATCH any middle part is
    // ignored.
    if (r.type != "MATCH" && parts.size() >= 3) r.payload = parts[1];
    if (!names.contains(r.target)) {
      return Error::New(fmt::format("rules[{}] [{}] error: proxy [{}] not found", i, r.text, r.target));
    }
    c.rules.push_back(std::move(r));
  }
  return {};
}

// Scalar settings come first and are only type-checked. Proxies, groups and rules must run in that
// order because each pass relies on the names the earlier ones added.
Error ParseRoot(fy_node* root, Config& c) {
  if (Error e = StringField(root, "external-controller", c.controller, "")) return e;
  if (Error e = StringField(root, "secret", c.secret, "")) return e;
  // Iterates over key and pointer pairs so that each port gets the same range check and lands in
  // its own field.
  for (auto [key, out] :
       {std::pair{"mixed-port", &c.mixed_port}, std::pair{"port", &c.port}, std::pair{"socks-port", &c.socks_port},
        std::pair{"redir-port", &c.redir_port}, std::pair{"tproxy-port", &c.tproxy_port}}) {
    if (Error e = PortField(root, key, *out, "")) return e;
  }
  if (Error e = BoolField(root, "allow-lan", c.allow_lan, "")) return e;
  if (Error e = StringField(root, "bind-address", c.bind_address, "")) return e;
  std::string mode;
  if (Error e = StringField(root, "mode", mode, "")) return e;
  // An absent or empty mode keeps the Config default. Any other value must normalise; for example
  // "Global" becomes "global".
  if (!mode.empty()) {
    c.mode = NormalizeMode(mode);
    if (c.mode.empty()) return Error::New(fmt::format("mode: invalid mode {}", Value(mode)));
  }
  if (fy_node* tun = Get(root, "tun"); !IsNull(tun)) {
    if (!Is(tun, FYNT_MAPPING)) return Error::New("tun: expected a mapping");
    if (Error e = BoolField(tun, "enable", c.tun_enable, "tun.")) return e;
    if (Error e = StringField(tun, "device", c.tun_device, "tun.")) return e;
    if (Error e = StringField(tun, "stack", c.tun_stack, "tun.")) return e;
  }
  if (fy_node* dns = Get(root, "dns"); !IsNull(dns)) {
    if (!Is(dns, FYNT_MAPPING)) return Error::New("dns: expected a mapping");
    if (Error e = BoolField(dns, "enable", c.dns_enable, "dns.")) return e;
    if (Error e = StringList(dns, "proxy-server-nameserver", c.proxy_server_nameserver, "dns.")) return e;
    // dns.nameserver is read only to check its shape, then discarded.
    std::vector<std::string> ns;
    if (Error e = StringList(dns, "nameserver", ns, "dns.")) return e;
  }
  std::set<std::string> names(kBuiltins.begin(), kBuiltins.end());
  names.insert("GLOBAL");
  if (Error e = ParseProxies(root, c, names)) return e;
  if (Error e = ParseGroups(root, c, names)) return e;
  if (Error e = ParseRules(root, c, names)) return e;
  // The nameserver's "#name" must name an outbound the core knows.
  for (const std::string& ns : c.proxy_server_nameserver) {
    if (auto hash = ns.find('#'); hash != std::string::npos && !names.contains(ns.substr(hash + 1))) {
      return Error::New(fmt::format("dns.proxy-server-nameserver: proxy '{}' not found", ns.substr(hash + 1)));
    }
  }
  return {};
}

}  // namespace

velmora::Result<Config> ParseConfig(std::string_view text) {
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  // With fp null and output_fn set, diagnostics go to CaptureDiag, which fills why.
  dcfg.fp = nullptr;
  dcfg.output_fn = CaptureDiag;
  std::string why;
  dcfg.user = &why;
  dcfg.colorize = false;
  std::unique_ptr<fy_diag, DiagFree> diag(fy_diag_create(&dcfg));
  fy_parse_cfg cfg{};
  // Anchors and merge keys are common in subscriptions, so aliases resolve.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_RESOLVE_DOCUMENT);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserFree> parser(fy_parser_create(&cfg));
  // The parser is given the text as a pointer and a length, so it does not need a terminating NUL.
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return Fail(Error::New("yaml: cannot set up the parser"));
  }
  std::unique_ptr<fy_document, DocFree> doc(fy_parse_load_document(parser.get()));
  // A stream error fails even if a document came back. A missing document fails only when the
  // diagnostics saw an error; otherwise it is treated as the empty case below. The message falls
  // back to "invalid document" when nothing was captured.
  if (fy_parser_get_stream_error(parser.get()) || (!doc && fy_diag_got_error(diag.get()))) {
    return Fail(Error::New("yaml: " + (why.empty() ? std::string("invalid document") : why)));
  }
  // An empty file is an empty configuration, as for the real core.
  if (!doc) return Config{};
  fy_node* root = fy_document_root(doc.get());
  // A root that is null, such as a file holding only "~", also yields the defaults.
  if (IsNull(root)) return Config{};
  if (!Is(root, FYNT_MAPPING)) return Fail(Error::New("yaml: unmarshal errors: root is not a mapping"));
  Config c;
  if (Error e = ParseRoot(root, c)) return Fail(e);
  return c;
}

// Searches a fixed table linearly. For an unknown type the first ASCII letter is upper-cased, so
// "foo" gives "Foo" and "" stays "".
std::string ProxyTypeName(std::string_view t) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"ss", "Shadowsocks"},      {"ssr", "ShadowsocksR"}, {"vmess", "Vmess"},
      {"vless", "Vless"},         {"trojan", "Trojan"},    {"socks5", "Socks5"},
      {"http", "Http"},           {"snell", "Snell"},      {"hysteria", "Hysteria"},
      {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},        {"wireguard", "WireGuard"},
      {"direct", "Direct"},       {"reject", "Reject"},    {"ssh", "Ssh"},
      {"mieru", "Mieru"},         {"anytls", "AnyTLS"},    {"dns", "Dns"},
  };
  for (auto [file, api] : names) {
    if (file == t) return std::string(api);
  }
  std::string out(t);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Returns empty for anything else, which ParseGroups uses as its validity test. The input must
// already be lower-case.
std::string GroupTypeName(std::string_view t) {
  if (t == "select") return "Selector";
  if (t == "url-test") return "URLTest";
  if (t == "fallback") return "Fallback";
  if (t == "load-balance") return "LoadBalance";
  if (t == "relay") return "Relay";
  return {};
}

// Case-insensitive: "RULE" gives "rule", while "script" gives "".
std::string NormalizeMode(std::string_view mode) {
  std::string m = velmora::text::ToLowerASCII(mode);
  return (m == "rule" || m == "global" || m == "direct") ? m : std::string();
}

}  // namespace standin
