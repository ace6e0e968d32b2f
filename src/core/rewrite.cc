#include "core/rewrite.h"

#include <libfyaml.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace velmora::core {
namespace {

struct DocFree {
  void operator()(fy_document* d) const { fy_document_destroy(d); }
};
struct ParserFree {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagFree {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
using DocPtr = std::unique_ptr<fy_document, DocFree>;

// Keeps the first error the parser reports, as "line L:C: message"; the
// library's own prefix names a memory address, which helps nobody.
void CaptureDiag(fy_diag*, void* user, const char* buf, size_t len) {
  auto* out = static_cast<std::string*>(user);
  std::string_view s(buf, len);
  size_t e = s.find(": error: ");
  if (!out->empty() || e == std::string_view::npos) return;
  std::string_view where = s.substr(0, e);
  if (size_t gt = where.rfind('>'); gt != std::string_view::npos) where.remove_prefix(gt + 1);
  if (where.starts_with(":")) where.remove_prefix(1);
  std::string_view msg = s.substr(e + 9);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.remove_suffix(1);
  *out = fmt::format("line {}: {}", where, msg);
}

// Parses the first document of the stream. A stream without any document
// (only comments) yields a null document and no error.
Result<DocPtr> ParseDocument(std::string_view text) {
  // YAML text is Unicode with no control characters besides tab and line
  // breaks. The parser does not check either, and on such bytes it can drop
  // a value without complaint or write text it cannot read back.
  if (!text::ValidUTF8(text)) return Fail(Error::New("invalid UTF-8"));
  int line = 1;
  for (unsigned char c : text) {
    if (c == '\n') ++line;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      return Fail(Error::New(fmt::format("line {}: control character 0x{:02X} is not allowed", line, c)));
    }
  }
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = CaptureDiag;
  std::string why;
  dcfg.user = &why;
  dcfg.colorize = false;
  std::unique_ptr<fy_diag, DiagFree> diag(fy_diag_create(&dcfg));
  fy_parse_cfg cfg{};
  // Subscriptions in the wild repeat keys; the first one wins, so they must
  // load rather than be refused.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_PARSE_COMMENTS | FYPCF_ALLOW_DUPLICATE_KEYS);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserFree> parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return Fail(Error::New("yaml: parser setup failed"));
  }
  DocPtr doc(fy_parse_load_document(parser.get()));
  if (fy_parser_get_stream_error(parser.get()) ||
      (doc && !fy_document_root(doc.get()) && diag && fy_diag_got_error(diag.get()))) {
    return Fail(Error::New(why.empty() ? std::string("invalid YAML") : why));
  }
  return doc;
}

// A node that the core reads as the given text. Double quotes keep "", "true"
// or "0" text rather than null, boolean or number.
fy_node* NewString(fy_document* doc, std::string_view s) {
  std::string src = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        src += "\\\"";
        break;
      case '\\':
        src += "\\\\";
        break;
      case '\n':
        src += "\\n";
        break;
      case '\t':
        src += "\\t";
        break;
      case '\r':
        src += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          src += fmt::format("\\x{:02X}", c);
        } else {
          src += static_cast<char>(c);
        }
    }
  }
  src += '"';
  // The node keeps pointing into its source text, so the document must own it.
  char* owned = static_cast<char*>(std::malloc(src.size()));
  if (!owned) return nullptr;
  std::memcpy(owned, src.data(), src.size());
  return fy_node_build_from_malloc_string(doc, owned, src.size());
}

// Plain scalars for keys, integers and booleans: their text resolves to the
// intended type.
fy_node* NewPlain(fy_document* doc, std::string_view s) { return fy_node_create_scalar_copy(doc, s.data(), s.size()); }

fy_node* NewKey(fy_document* doc, std::string_view key) {
  // Every key the rewrite writes is a plain word; quoting guards the rest.
  bool plain = !key.empty();
  for (unsigned char c : key) {
    if (!(c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_')) {
      plain = false;
    }
  }
  return plain ? NewPlain(doc, key) : NewString(doc, key);
}

std::string_view ScalarText(fy_node* n) {
  if (!n || fy_node_get_type(n) != FYNT_SCALAR) return {};
  size_t len = 0;
  const char* p = fy_node_get_scalar(n, &len);
  return p ? std::string_view(p, len) : std::string_view();
}

bool IsKind(fy_node* n, fy_node_type t) { return n && fy_node_get_type(n) == t; }

class Tree {
 public:
  explicit Tree(fy_document* doc) : doc_(doc) {}

  fy_node_pair* FindPair(fy_node* mapping, std::string_view key) const {
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(mapping, &it)) {
      fy_node* k = fy_node_pair_key(p);
      if (IsKind(k, FYNT_SCALAR) && ScalarText(k) == key) return p;
    }
    return nullptr;
  }

  fy_node* FindValue(fy_node* mapping, std::string_view key) const {
    fy_node_pair* p = FindPair(mapping, key);
    return p ? fy_node_pair_value(p) : nullptr;
  }

  // The first pair with this key gets the value in place, so position and
  // comments survive; later duplicates are left alone. Otherwise appended.
  void SetNode(fy_node* mapping, std::string_view key, fy_node* value) {
    if (!value) {
      failed_ = true;
      return;
    }
    if (fy_node_pair* p = FindPair(mapping, key)) {
      fy_node_pair_set_value(p, value);
      return;
    }
    fy_node* k = NewKey(doc_, key);
    if (!k || fy_node_mapping_append(mapping, k, value) != 0) failed_ = true;
  }

  void SetString(fy_node* m, std::string_view key, std::string_view v) { SetNode(m, key, NewString(doc_, v)); }
  void SetBool(fy_node* m, std::string_view key, bool v) { SetNode(m, key, NewPlain(doc_, v ? "true" : "false")); }
  void SetInt(fy_node* m, std::string_view key, long long v) { SetNode(m, key, NewPlain(doc_, std::to_string(v))); }
  void SetStringSlice(fy_node* m, std::string_view key, const std::vector<std::string>& list) {
    fy_node* seq = fy_node_create_sequence(doc_);
    for (const std::string& s : list) {
      fy_node* item = NewString(doc_, s);
      if (!seq || !item || fy_node_sequence_append(seq, item) != 0) failed_ = true;
    }
    SetNode(m, key, seq);
  }

  fy_node* EnsureMapping(fy_node* m, std::string_view key) {
    fy_node* v = FindValue(m, key);
    if (IsKind(v, FYNT_MAPPING)) return v;
    fy_node* created = fy_node_create_mapping(doc_);
    SetNode(m, key, created);
    return created ? created : m;
  }

  fy_document* doc() const { return doc_; }
  // A node that could not be built or attached; the document is incomplete.
  bool failed() const { return failed_; }

 private:
  fy_document* doc_;
  bool failed_ = false;
};

void applyControllerOverrides(Tree& t, fy_node* root, std::string_view controller, std::string_view secret) {
  t.SetString(root, "external-controller", controller);
  t.SetString(root, "secret", secret);
  // Only the loopback address may reach the controller, and no dashboard is
  // served from it.
  for (const char* key : {"external-controller-unix", "external-controller-tls", "external-controller-pipe",
                          "external-ui", "external-ui-url"}) {
    t.SetString(root, key, "");
  }
}

void applyListenerOverrides(Tree& t, fy_node* root, int mixed_port) {
  t.SetInt(root, "mixed-port", mixed_port);
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port"}) t.SetInt(root, key, 0);
}

void applySafetyOverrides(Tree& t, fy_node* root) {
  t.SetBool(root, "allow-lan", false);
  t.SetString(root, "bind-address", "127.0.0.1");
}

void applyTunOverrides(Tree& t, fy_node* root, const std::optional<TUNOptions>& tun) {
  fy_node* m = t.EnsureMapping(root, "tun");
  if (!tun) {
    t.SetBool(m, "enable", false);
    return;
  }
  t.SetBool(m, "enable", true);
  t.SetBool(m, "auto-route", true);
  t.SetBool(m, "auto-detect-interface", true);
  t.SetString(m, "device", "");
  t.SetString(m, "stack", tun->Stack.empty() ? "gvisor" : tun->Stack);
  t.SetStringSlice(m, "dns-hijack", tun->DNSHijack.empty() ? std::vector<std::string>{"any:53"} : tun->DNSHijack);
}

void appendRelayProxy(Tree& t, fy_node* root, const DNSRelayOptions& r) {
  fy_node* proxies = t.FindValue(root, "proxies");
  if (!IsKind(proxies, FYNT_SEQUENCE)) {
    proxies = fy_node_create_sequence(t.doc());
    t.SetNode(root, "proxies", proxies);
  }
  // A relay left by an earlier rewrite (or planted by the subscription) goes,
  // so there is exactly one proxy of the reserved name.
  std::vector<fy_node*> stale;
  void* it = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(proxies, &it)) {
    if (IsKind(item, FYNT_MAPPING) && ScalarText(t.FindValue(item, "name")) == kRelayProxyName &&
        IsKind(t.FindValue(item, "name"), FYNT_SCALAR)) {
      stale.push_back(item);
    }
  }
  for (fy_node* item : stale) fy_node_free(fy_node_sequence_remove(proxies, item));

  fy_node* relay = fy_node_create_mapping(t.doc());
  t.SetString(relay, "name", kRelayProxyName);
  t.SetString(relay, "type", "socks5");
  t.SetString(relay, "server", r.Server);
  t.SetInt(relay, "port", r.Port);
  // A password alone would be meaningless to SOCKS5 and would only leak it.
  if (!r.User.empty()) {
    t.SetString(relay, "username", r.User);
    t.SetString(relay, "password", r.Pass);
  }
  t.SetBool(relay, "udp", false);
  fy_node_sequence_append(proxies, relay);
}

void applyDNSRelayOverrides(Tree& t, fy_node* root, const std::optional<DNSRelayOptions>& relay) {
  if (!relay || relay->Server.empty() || relay->Port <= 0 || relay->DNS.empty()) return;
  appendRelayProxy(t, root, *relay);
  fy_node* dns = t.EnsureMapping(root, "dns");
  t.SetBool(dns, "enable", true);
  if (!t.FindPair(dns, "nameserver")) {
    // Alibaba Cloud public DNS, then Tencent DNSPod.
    t.SetStringSlice(dns, "nameserver", {"223.5.5.5", "119.29.29.29"});
  }
  t.SetStringSlice(dns, "proxy-server-nameserver", {"tcp://" + relay->DNS + "#" + std::string(kRelayProxyName)});
}

std::optional<std::string> EmitText(fy_document* doc) {
  char* out = fy_emit_document_to_string(doc, static_cast<fy_emitter_cfg_flags>(FYECF_DEFAULT | FYECF_OUTPUT_COMMENTS));
  if (!out) return std::nullopt;
  std::string text(out);
  std::free(out);
  return text;
}

}  // namespace

TUNOptions DefaultTUNOptions() { return TUNOptions{.Stack = "gvisor", .DNSHijack = {"any:53"}}; }

Result<std::string> Rewrite(std::string_view subscription, std::string_view controller, std::string_view secret,
                            int mixed_port, const std::optional<TUNOptions>& tun,
                            const std::optional<DNSRelayOptions>& dns_relay) {
  std::string_view text = text::TrimSpace(subscription);
  if (text.empty()) return Fail(kErrEmptySubscription);

  Result<DocPtr> parsed = ParseDocument(text);
  if (!parsed) return Fail(Errorf("core: 订阅配置不是合法 YAML: {}", parsed.error()));
  DocPtr doc = std::move(*parsed);
  fy_node* root = doc ? fy_document_root(doc.get()) : nullptr;
  if (!IsKind(root, FYNT_MAPPING)) return Fail(kErrNotClashConfig);

  Tree t(doc.get());
  applyControllerOverrides(t, root, controller, secret);
  applyListenerOverrides(t, root, mixed_port);
  applySafetyOverrides(t, root);
  applyTunOverrides(t, root, tun);
  applyDNSRelayOverrides(t, root, dns_relay);
  if (t.failed()) return Fail(Errorf("core: 序列化配置失败: {}", Error::New("yaml: building a node failed")));

  std::optional<std::string> out = EmitText(doc.get());
  if (!out) return Fail(Errorf("core: 序列化配置失败: {}", Error::New("yaml: emitter failed")));
  return std::move(*out);
}

}  // namespace velmora::core
