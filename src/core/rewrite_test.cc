#include "core/rewrite.h"

#include <gtest/gtest.h>
#include <libfyaml.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/subscription_sample.h"

namespace velmora::core {
namespace {

// The rewritten text read back, so tests look at what the core would see.
class Parsed {
 public:
  // The document points into its text, so it keeps its own copy.
  explicit Parsed(std::string text) : text_(std::move(text)) {
    // Duplicate keys must be accepted because Rewrite keeps them, as
    // OnlyTheFirstOfDuplicateKeysChanges shows; without this flag, reading such output back would
    // fail. The quiet flag keeps parser diagnostics out of the test log.
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS);
    doc_.reset(fy_document_build_from_string(&cfg, text_.data(), text_.size()));
  }
  // False both when building failed and when the stream held no root node, for example when
  // MustRewrite returned "" after an error.
  bool ok() const { return doc_ && fy_document_root(doc_.get()); }
  // Paths are slash paths such as "/tun/dns-hijack/0", where a number indexes a sequence. Aliases
  // are not followed on the way. A bad document yields nullptr rather than a lookup on no root.
  fy_node* At(const std::string& path) const {
    return ok() ? fy_node_by_path(fy_document_root(doc_.get()), path.data(), path.size(), FYNWF_DONT_FOLLOW) : nullptr;
  }
  // Scalar text, "<missing>" or "<not scalar>".
  std::string Text(const std::string& path) const {
    fy_node* n = At(path);
    if (!n) return "<missing>";
    // A mapping or sequence comes back as a marker string, so a test that expects text fails with
    // a readable value instead of reading a non-scalar.
    if (fy_node_get_type(n) != FYNT_SCALAR) return "<not scalar>";
    size_t len = 0;
    // The scalar is given as pointer plus length, so the string is built with that length, and the
    // empty scalar "" and any odd bytes come through intact.
    const char* p = fy_node_get_scalar(n, &len);
    return std::string(p, len);
  }
  // Keys of a mapping in order, duplicates included.
  std::vector<std::string> Keys(const std::string& path = "/") const {
    std::vector<std::string> out;
    void* it = nullptr;
    // The opaque cursor starts at nullptr and the loop ends when the iterator returns no pair.
    // Duplicate keys each yield their own pair, which is what the duplicate-key test relies on.
    while (fy_node_pair* p = fy_node_mapping_iterate(At(path), &it)) {
      size_t len = 0;
      const char* k = fy_node_get_scalar(fy_node_pair_key(p), &len);
      out.emplace_back(k, len);
    }
    return out;
  }
  int Count(const std::string& path) const {
    fy_node* n = At(path);
    // -1 lets a test tell an absent node from an empty list or mapping, whose count is 0.
    if (!n) return -1;
    return fy_node_get_type(n) == FYNT_SEQUENCE ? fy_node_sequence_item_count(n) : fy_node_mapping_item_count(n);
  }
  fy_node_type Kind(const std::string& path) const { return fy_node_get_type(At(path)); }

 private:
  // Deleter so the unique_ptr releases the document with the library's own destroy call.
  struct Free {
    void operator()(fy_document* d) const { fy_document_destroy(d); }
  };
  // Declared before doc_, so it is initialized first and destroyed last, and the document never
  // outlives the text it points into.
  std::string text_;
  std::unique_ptr<fy_document, Free> doc_;
};

DNSRelayOptions Relay() {
  return DNSRelayOptions{.Server = "10.0.0.5", .Port = 1080, .User = "u", .Pass = "p w", .DNS = "8.8.4.4:53"};
}

std::string MustRewrite(std::string_view sub, std::optional<TUNOptions> tun = std::nullopt,
                        std::optional<DNSRelayOptions> relay = std::nullopt) {
  // A failed rewrite records a test failure with its message but returns "", so the calling test
  // keeps running; Parsed on "" is then not ok.
  Result<std::string> r = Rewrite(sub, "127.0.0.1:9090", "s3cret", 7890, tun, relay);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r.value_or("");
}

TEST(RewriteTest, RejectsWhatIsNotAConfiguration) {
  struct Case {
    const char* name;
    std::string input;
    Error want;  // empty: a YAML error
  };
  // Input that is empty or only whitespace gives kErrEmptySubscription. YAML whose root is not a
  // mapping (a list, a scalar, comments only, or an explicit null) gives kErrNotClashConfig.
  // Syntax errors give the wrapped YAML error.
  const Case cases[] = {
      {"nothing", "", kErrEmptySubscription},
      {"only blanks", " \n\t\r\n  ", kErrEmptySubscription},
      {"list root", "- a\n- b\n", kErrNotClashConfig},
      {"scalar root", "just some text", kErrNotClashConfig},
      {"only comments", "# nothing here\n# at all\n", kErrNotClashConfig},
      {"null root", "~\n", kErrNotClashConfig},
      {"unclosed flow", "proxies: [a, b\nrules: []\n", Error()},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = Rewrite(c.input, "127.0.0.1:1", "s", 1, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    // A default-constructed Error tests false here, which selects the YAML-error branch for the
    // last two cases.
    if (c.want) {
      EXPECT_TRUE(Is(r.error(), c.want)) << r.error().Message();
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("core: 订阅配置不是合法 YAML: ")) << r.error().Message();
      // Longer than the prefix alone, so the parser's own message is carried in the wrapped error
      // rather than dropped.
      EXPECT_GT(r.error().Message().size(), std::strlen("core: 订阅配置不是合法 YAML: "));
    }
  }
}

TEST(RewriteTest, ForcesControllerListenersAndSafetyKeepingPositions) {
  const std::string sub =
      "mode: rule\n"
      "external-controller: 0.0.0.0:9090 # reachable from the LAN\n"
      "allow-lan: true\n"
      "proxies: []\n";
  Parsed p(MustRewrite(sub));
  ASSERT_TRUE(p.ok());
  // Keys already present keep their places, such as allow-lan at index 2. Forced keys that are
  // missing are appended after the original keys in a fixed order, from secret through
  // bind-address and tun.
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{
                          "mode", "external-controller", "allow-lan", "proxies", "secret", "external-controller-unix",
                          "external-controller-tls", "external-controller-pipe", "external-ui", "external-ui-url",
                          "mixed-port", "port", "socks-port", "redir-port", "tproxy-port", "bind-address", "tun"}));
  struct Want {
    const char* path;
    const char* text;
    fy_node_style style;
  };
  // Strings come back double-quoted so an address or secret can never be read as another type,
  // while numbers and booleans stay plain.
  const Want wants[] = {
      {"/external-controller", "127.0.0.1:9090", FYNS_DOUBLE_QUOTED},
      {"/secret", "s3cret", FYNS_DOUBLE_QUOTED},
      // Empty text must stay text: a plain empty value would read as null.
      {"/external-controller-unix", "", FYNS_DOUBLE_QUOTED},
      {"/external-ui-url", "", FYNS_DOUBLE_QUOTED},
      {"/mixed-port", "7890", FYNS_PLAIN},
      {"/port", "0", FYNS_PLAIN},
      {"/tproxy-port", "0", FYNS_PLAIN},
      {"/allow-lan", "false", FYNS_PLAIN},
      {"/bind-address", "127.0.0.1", FYNS_DOUBLE_QUOTED},
      {"/tun/enable", "false", FYNS_PLAIN},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    EXPECT_EQ(p.Text(w.path), w.text);
    EXPECT_EQ(fy_node_get_style(p.At(w.path)), w.style);
  }
}

TEST(RewriteTest, OnlyTheFirstOfDuplicateKeysChanges) {
  // Only the first mixed-port becomes 7890 and the second keeps 2. No extra mixed-port is
  // appended, and secret is changed in place at index 1.
  Parsed p(MustRewrite("mixed-port: 1\nsecret: a\nmixed-port: 2\n"));
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{
                          "mixed-port", "secret", "mixed-port", "external-controller", "external-controller-unix",
                          "external-controller-tls", "external-controller-pipe", "external-ui", "external-ui-url",
                          "port", "socks-port", "redir-port", "tproxy-port", "allow-lan", "bind-address", "tun"}));
  std::string out = MustRewrite("mixed-port: 1\nsecret: a\nmixed-port: 2\n");
  // Raw text is searched here because a path lookup reaches only one of the two duplicate keys.
  EXPECT_NE(out.find("mixed-port: 7890"), std::string::npos) << out;
  EXPECT_NE(out.find("mixed-port: 2"), std::string::npos) << out;
}

TEST(RewriteTest, VirtualAdapter) {
  struct Case {
    const char* name;
    std::string sub;
    std::optional<TUNOptions> tun;
    std::vector<std::string> keys;  // of "tun", in order
    std::string enable, stack;
    std::vector<std::string> hijack;
  };
  // Without options, a scalar or list tun is replaced by a mapping holding only enable false, and
  // an existing mapping keeps its keys and order with enable set to false. With options, missing
  // keys are appended after existing ones, such as mtu and device here. Empty TUNOptions yields
  // gvisor and {"any:53"}.
  const Case cases[] = {
      {"scalar true, off", "tun: true\n", std::nullopt, {"enable"}, "false", "<missing>", {}},
      {"list value, off", "tun: [1, 2]\n", std::nullopt, {"enable"}, "false", "<missing>", {}},
      {"existing keys kept when off",
       "tun:\n  stack: system\n  enable: true\n  mtu: 9000\n",
       std::nullopt,
       {"stack", "enable", "mtu"},
       "false",
       "system",
       {}},
      {"defaults for empty options",
       "tun: ~\n",
       TUNOptions{},
       {"enable", "auto-route", "auto-detect-interface", "device", "stack", "dns-hijack"},
       "true",
       "gvisor",
       {"any:53"}},
      {"given options",
       "tun:\n  mtu: 1500\n  device: utun9\n",
       TUNOptions{.Stack = "mixed", .DNSHijack = {"198.18.0.2:53", "tcp://any:53"}},
       {"mtu", "device", "enable", "auto-route", "auto-detect-interface", "stack", "dns-hijack"},
       "true",
       "mixed",
       {"198.18.0.2:53", "tcp://any:53"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p(MustRewrite(c.sub, c.tun));
    ASSERT_EQ(p.Kind("/tun"), FYNT_MAPPING);
    EXPECT_EQ(p.Keys("/tun"), c.keys);
    EXPECT_EQ(p.Text("/tun/enable"), c.enable);
    EXPECT_EQ(p.Text("/tun/stack"), c.stack);
    if (c.tun) {
      EXPECT_EQ(p.Text("/tun/auto-route"), "true");
      // Device is empty text even when the subscription gave "utun9", so adapter mode overwrites
      // the device in place.
      EXPECT_EQ(p.Text("/tun/device"), "");
      ASSERT_EQ(p.Count("/tun/dns-hijack"), static_cast<int>(c.hijack.size()));
      for (size_t i = 0; i < c.hijack.size(); ++i)
        EXPECT_EQ(p.Text("/tun/dns-hijack/" + std::to_string(i)), c.hijack[i]);
    }
  }
}

// Prefix for indexing into the proxy list, followed by the relay's position.
const std::string kRelayPath = "/proxies/";

TEST(RewriteTest, RelayProxyAndNameservers) {
  struct Case {
    const char* name;
    std::string sub;
    DNSRelayOptions relay;
    std::string nameserver0;  // "<missing>" when the list stays absent
    int proxies;              // count after the rewrite; the relay is last
  };
  DNSRelayOptions no_user = Relay();
  no_user.User = "";
  const Case cases[] = {
      {"no dns, no proxies", "mode: rule\n", Relay(), "223.5.5.5", 1},
      {"own nameservers kept",
       "dns:\n  enable: false\n  nameserver: [1.1.1.1]\nproxies:\n  - {name: "
       "a, type: ss}\n",
       Relay(), "1.1.1.1", 2},
      {"null nameserver kept", "dns:\n  nameserver:\n", Relay(), "", 1},
      {"proxies not a list", "proxies: nope\ndns: 5\n", Relay(), "223.5.5.5", 1},
      {"planted relay replaced, other items kept",
       "proxies:\n  - name: 内置DNS中转\n    type: http\n  - plain-item\n  - "
       "{name: b, type: vmess}\n",
       no_user, "223.5.5.5", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p(MustRewrite(c.sub, std::nullopt, c.relay));
    int n = p.Count("/proxies");
    ASSERT_EQ(n, c.proxies);
    // The relay is always the last item, so its index is the count minus one.
    const std::string relay = kRelayPath + std::to_string(n - 1);
    std::vector<std::string> keys = {"name", "type", "server", "port", "username", "password", "udp"};
    // With an empty user, username and password are left out of the relay entirely.
    if (c.relay.User.empty()) keys = {"name", "type", "server", "port", "udp"};
    EXPECT_EQ(p.Keys(relay), keys);
    EXPECT_EQ(p.Text(relay + "/name"), "内置DNS中转");
    EXPECT_EQ(p.Text(relay + "/type"), "socks5");
    EXPECT_EQ(p.Text(relay + "/server"), c.relay.Server);
    EXPECT_EQ(p.Text(relay + "/port"), "1080");
    EXPECT_EQ(p.Text(relay + "/udp"), "false");
    if (!c.relay.User.empty()) {
      EXPECT_EQ(p.Text(relay + "/password"), "p w");
    }
    EXPECT_EQ(p.Text("/dns/enable"), "true");
    // The "" expectation marks a nameserver kept as null, whose value reads back as an empty
    // scalar.
    if (c.nameserver0 == "") {
      EXPECT_EQ(p.Text("/dns/nameserver"), "");
    } else {
      EXPECT_EQ(p.Text("/dns/nameserver/0"), c.nameserver0);
    }
    EXPECT_EQ(p.Text("/dns/proxy-server-nameserver/0"), "tcp://8.8.4.4:53#内置DNS中转");
    // Exactly one proxy-server-nameserver entry, so the core resolves proxy server names only
    // through the relay.
    EXPECT_EQ(p.Count("/dns/proxy-server-nameserver"), 1);
  }
}

// A zero port, an empty DNS or an empty server each turn the relay off entirely: proxies stays the
// scalar "x" and dns keeps only its own enable false.
TEST(RewriteTest, IncompleteRelayOptionsChangeNothing) {
  const std::string sub = "proxies: x\ndns:\n  enable: false\n";
  DNSRelayOptions no_port = Relay(), no_dns = Relay(), no_server = Relay();
  no_port.Port = 0;
  no_dns.DNS = "";
  no_server.Server = "";
  for (const DNSRelayOptions& r : {no_port, no_dns, no_server}) {
    Parsed p(MustRewrite(sub, std::nullopt, r));
    EXPECT_EQ(p.Text("/proxies"), "x");
    EXPECT_EQ(p.Keys("/dns"), std::vector<std::string>{"enable"});
    EXPECT_EQ(p.Text("/dns/enable"), "false");
  }
}

// A subscription as panels serve them: comments, unusual key order, keys the
// client knows nothing about, anchors and flow collections.
const char kSubscription[] =
    "# Generated by the panel\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,example.com,Proxy # pinned\n"
    "  - MATCH,Proxy\n"
    "proxy-groups:\n"
    "  - name: Proxy\n"
    "    type: select\n"
    "    proxies: [HK 01, 'JP \"02\"', DIRECT]\n"
    "x-vendor-flags: {beta: yes, level: 3}\n"
    "proxies:\n"
    "  - &hk {name: HK 01, type: ss, server: hk.example.com, port: 443, "
    "cipher: aes-128-gcm, password: 'x:y'}\n"
    "  - name: JP \"02\"\n"
    "    type: trojan\n"
    "    server: jp.example.com\n"
    "    port: 443\n"
    "    password: !!str 123456\n"
    "mixed-port: 7897 # the panel's default\n"
    "dns:\n"
    "  enable: true\n"
    "  nameserver:\n"
    "    - https://doh.example/dns-query\n";

TEST(RewriteTest, PassesTheRestThroughAndIsStableWhenRepeated) {
  // Adapter and relay both on, so every kind of change is applied while the comment, the !!str tag
  // and the &hk anchor must still appear in the raw text.
  const std::string once = MustRewrite(kSubscription, DefaultTUNOptions(), Relay());
  Parsed p1(once);
  ASSERT_TRUE(p1.ok()) << once;
  EXPECT_EQ(p1.Keys(), (std::vector<std::string>{"rules",
                                                 "proxy-groups",
                                                 "x-vendor-flags",
                                                 "proxies",
                                                 "mixed-port",
                                                 "dns",
                                                 "external-controller",
                                                 "secret",
                                                 "external-controller-unix",
                                                 "external-controller-tls",
                                                 "external-controller-pipe",
                                                 "external-ui",
                                                 "external-ui-url",
                                                 "port",
                                                 "socks-port",
                                                 "redir-port",
                                                 "tproxy-port",
                                                 "allow-lan",
                                                 "bind-address",
                                                 "tun"}));
  EXPECT_EQ(p1.Text("/rules/0"), "DOMAIN-SUFFIX,example.com,Proxy");
  EXPECT_EQ(p1.Text("/proxy-groups/0/proxies/1"), "JP \"02\"");
  EXPECT_EQ(p1.Text("/x-vendor-flags/level"), "3");
  EXPECT_EQ(p1.Text("/proxies/1/password"), "123456");
  EXPECT_EQ(p1.Text("/mixed-port"), "7890");
  EXPECT_EQ(p1.Text("/dns/nameserver/0"), "https://doh.example/dns-query");
  EXPECT_NE(once.find("# pinned"), std::string::npos) << once;
  EXPECT_NE(once.find("!!str 123456"), std::string::npos) << once;
  EXPECT_NE(once.find("&hk"), std::string::npos) << once;

  // A second pass over the output must replace the relay rather than add one (3 = two panel
  // proxies plus the relay) and must reproduce the first output exactly.
  const std::string twice = MustRewrite(once, DefaultTUNOptions(), Relay());
  Parsed p2(twice);
  EXPECT_EQ(p2.Keys(), p1.Keys());
  EXPECT_EQ(p2.Keys("/dns"), p1.Keys("/dns"));
  EXPECT_EQ(p2.Keys("/tun"), p1.Keys("/tun"));
  EXPECT_EQ(p2.Count("/proxies"), 3);
  EXPECT_EQ(p2.Text("/proxies/2/name"), "内置DNS中转");
  EXPECT_EQ(twice, once);
}

TEST(RewriteTest, OddTextStaysText) {
  // Secrets and relay fields are outside input; they must come back as the
  // same text, not as YAML structure.
  const std::string secret = "a\"b\\c: #d\n'e'\t{f}";
  // The secret mixes quotes, a backslash, a colon, a hash, a newline, a tab and braces. It must
  // round-trip as one scalar, and the rewrite must not disturb the root key order.
  Result<std::string> r = Rewrite("a: 1\n", "127.0.0.1:1", secret, 1, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value());
  Parsed p(*r);
  EXPECT_EQ(p.Text("/secret"), secret);
  EXPECT_EQ(p.Keys().front(), "a");
}

}  // namespace
}  // namespace velmora::core

namespace velmora::core {
namespace {

// Subscriptions are outside input: whatever arrives must end in a clean
// answer, either text the core can read or one of the documented errors.
TEST(RewriteTest, HostileInputsEndCleanly) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  };
  // Cases marked false must fail with an error and no output. Cases marked true must still carry
  // the forced controller and the relay nameserver, whatever odd keys, tags or extra documents
  // they hold.
  const Case cases[] = {
      {"deep nesting", "a: " + std::string(20000, '[') + std::string(20000, ']') + "\n", false},
      {"invalid UTF-8", "a: \"\xff\xfe\"\n", false},
      // Taken by the parser as is, this item used to vanish from the output.
      {"invalid UTF-8 before a flow mapping", "proxies:\n  -\xc4{name: a, type: ss}\n", false},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "mode: rule\n",
       true},
      {"second document ignored", "mode: rule\n---\n- not used\n", true},
      {"complex and alias keys", "? {x: 1}\n: 2\n&k secret: 1\n*k : 2\nproxies: &p []\nextra: *p\n", true},
      {"relay name not a scalar", "proxies:\n  - {name: [内置DNS中转], type: ss}\n  - 3\n  - ~\n", true},
      {"tagged root", "!!map {tun: {enable: yes}}\n", true},
      {"NUL byte", std::string("a: b\0c\n", 7), false},
  };
  // No user is set, so this relay goes without authentication.
  DNSRelayOptions relay{.Server = "10.0.0.1", .Port = 1, .DNS = "10.0.0.2:53"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = Rewrite(c.input, "127.0.0.1:1", "s", 1, DefaultTUNOptions(), relay);
    // Prints the output on an unexpected success and the message on an unexpected failure.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().Message());
    if (r) {
      Parsed p(*r);
      EXPECT_EQ(p.Text("/external-controller"), "127.0.0.1:1") << *r;
      EXPECT_EQ(p.Text("/dns/proxy-server-nameserver/0"), "tcp://10.0.0.2:53#内置DNS中转") << *r;
    }
  }
}

}  // namespace
}  // namespace velmora::core

namespace velmora::core {
namespace {

// The document as one line of flow YAML: same text for the same nodes, keys
// in the same order, whatever the layout and comments.
std::string Canonical(const std::string& yaml) {
  fy_parse_cfg cfg{};
  // Same flags as Parsed, so output with duplicate keys can be flattened too.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS);
  fy_document* doc = fy_document_build_from_string(&cfg, yaml.data(), yaml.size());
  // Marker strings instead of a test failure, so the caller's comparison shows what went wrong.
  if (!doc) return "<unparsable>";
  char* s = fy_emit_document_to_string(
      doc, static_cast<fy_emitter_cfg_flags>(FYECF_MODE_FLOW_ONELINE | FYECF_DOC_START_MARK_OFF));
  std::string out = s ? s : "<unwritable>";
  // The emitted string is allocated by libfyaml and released with free; free on a null result is
  // harmless.
  std::free(s);
  fy_document_destroy(doc);
  return out;
}

TEST(RewriteTest, LargeSubscriptionKeepsUntouchedEntriesVerbatim) {
  // The whole block from "proxy-groups:" up to "geodata-mode:" in the sample must appear byte for
  // byte in the output.
  const std::string sub = testing::SampleSubscription(300, 200);
  const std::string once = MustRewrite(sub, DefaultTUNOptions(), Relay());
  // Everything from the groups to the end of the rules is left alone.
  const size_t from = sub.find("proxy-groups:\n");
  const size_t to = sub.find("geodata-mode:");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_NE(once.find(sub.substr(from, to - from)), std::string::npos);
  EXPECT_NE(once.find("profile: {store-selected: true, store-fake-ip: true}\n"), std::string::npos) << once;
  EXPECT_NE(once.find("geodata-mode: true # 未知的键也要保留\n"), std::string::npos);
  // Every proxy keeps its line, in order; the relay comes last.
  size_t at = 0;
  // Each proxy line before the groups is found in the output at or after the previous match, so
  // both their text and their order are kept. The substring runs from after the leading newline
  // through the line's own newline.
  for (size_t line = sub.find("\n  - {name: "); line != std::string::npos && line < from;
       line = sub.find("\n  - {name: ", line + 1)) {
    const std::string text = sub.substr(line + 1, sub.find('\n', line + 1) - line);
    at = once.find(text, at);
    ASSERT_NE(at, std::string::npos) << text;
  }
  Parsed p(once);
  // 301 = the sample's 300 proxies plus the relay at index 300.
  ASSERT_EQ(p.Count("/proxies"), 301);
  EXPECT_EQ(p.Text("/proxies/300/name"), "内置DNS中转");
  EXPECT_EQ(p.Text("/proxies/299/name"), "香港 0299 trojan");
  EXPECT_EQ(p.Count("/proxy-groups/0/proxies"), 304);
  EXPECT_EQ(p.Count("/rules"), 201);
  EXPECT_EQ(p.Text("/dns/enhanced-mode"), "fake-ip");
  EXPECT_EQ(p.Text("/dns/nameserver/0"), "https://doh.pub/dns-query");
  EXPECT_EQ(p.Text("/external-controller"), "127.0.0.1:9090");
  EXPECT_EQ(p.Text("/allow-lan"), "false");
  EXPECT_EQ(p.Text("/mixed-port"), "7890");
  EXPECT_EQ(MustRewrite(once, DefaultTUNOptions(), Relay()), once);
}

// A leading document marker changes nothing about the configuration, so the
// two texts must come out as the same nodes in the same order.
TEST(RewriteTest, SameNodesWhateverTheLayout) {
  // Five texts with quoted and duplicate keys, comments, CRLF line ends, a block secret, a list
  // tun and a null dns. Each is run with three relay choices and two adapter choices, 30 runs in
  // all.
  const std::string subs[] = {
      kSubscription,
      testing::SampleSubscription(40, 30),
      "# top\n'mixed-port': 1 # old\nmode: rule\nmixed-port: 2\n\"tun\": {enable: true, mtu: 1400}\n"
      "proxies:\n  # first\n  - {name: a, type: ss}\n  - name: 内置DNS中转\n    type: http\n\n"
      "  - [odd, item]\n  - {name: \"内置DNS中转\"}\n# between\ndns:\n  nameserver: [1.1.1.1] # own\n"
      "secret: |\n  multi\n  line\nrules:\n- MATCH,DIRECT\n",
      "mode: rule\r\nproxies:\r\n  - {name: a, type: ss}\r\nallow-lan: true\r\n",
      "proxies: nope\nproxies:\n  - {name: 内置DNS中转}\ntun: [1]\ndns: ~\n",
  };
  DNSRelayOptions no_user = Relay();
  no_user.User = "";
  const std::optional<DNSRelayOptions> relays[] = {std::nullopt, Relay(), no_user};
  const std::optional<TUNOptions> tuns[] = {std::nullopt, DefaultTUNOptions()};
  for (const std::string& sub : subs) {
    for (const auto& relay : relays) {
      for (const auto& tun : tuns) {
        SCOPED_TRACE(sub.substr(0, 40));
        const std::string plain = MustRewrite(sub, tun, relay);
        const std::string marked = MustRewrite("---\n" + sub, tun, relay);
        // Compared as canonical nodes, not text, because the marker may change layout while the
        // configuration must stay the same.
        EXPECT_EQ(Canonical(plain), Canonical(marked)) << plain << "\n----\n" << marked;
        // Each plain result must also come back unchanged from a second rewrite.
        EXPECT_EQ(MustRewrite(plain, tun, relay), plain);
      }
    }
  }
}

TEST(RewriteTest, RelayLeavesTheOtherItemsAndCommentsOfTheList) {
  const std::string sub =
      "proxies:\n  - {name: a}  # first\n  # keep me\n  - name: 内置DNS中转\n    type: http\n  - {name: b}\n"
      "rules:\n  - MATCH,DIRECT # last\n";
  // Removing the planted relay item must leave the comments on and between its neighbours in
  // place, and the new relay goes after b.
  const std::string out = MustRewrite(sub, std::nullopt, Relay());
  EXPECT_NE(out.find("  - {name: a}  # first\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  # keep me\n  - {name: b}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("rules:\n  - MATCH,DIRECT # last\n"), std::string::npos) << out;
  Parsed p(out);
  ASSERT_EQ(p.Count("/proxies"), 3);
  EXPECT_EQ(p.Text("/proxies/0/name"), "a");
  EXPECT_EQ(p.Text("/proxies/1/name"), "b");
  EXPECT_EQ(p.Text("/proxies/2/name"), "内置DNS中转");
  EXPECT_EQ(p.Text("/proxies/2/type"), "socks5");
}

// A comment in column 0 right after literal text once ended up inside it.
TEST(RewriteTest, LiteralTextBeforeACommentKeepsItsValue) {
  Parsed p(MustRewrite("note: |\n  line one\n  # line two\n# between\nmode: rule\n"));
  // The literal block strips its two-space indent and keeps the indented "# line two" as content,
  // while the column-0 comment after it stays outside the value.
  EXPECT_EQ(p.Text("/note"), "line one\n# line two\n");
  EXPECT_EQ(p.Text("/mode"), "rule");
}

}  // namespace
}  // namespace velmora::core
