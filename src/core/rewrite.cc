#include "core/rewrite.h"

#include <libfyaml.h>

#include <algorithm>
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

// YAML text is Unicode with no control characters besides tab and line
// breaks. The parser does not check either, and on such bytes it can drop a
// value without complaint or write text it cannot read back.
Error CheckCharacters(std::string_view text) {
  if (!text::ValidUTF8(text)) return Error::New("invalid UTF-8");
  int line = 1;
  for (unsigned char c : text) {
    if (c == '\n') ++line;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      return Error::New(fmt::format("line {}: control character 0x{:02X} is not allowed", line, c));
    }
  }
  return Error();
}

// A parser over `text` whose messages go to `output` instead of stderr.
struct Parser {
  std::unique_ptr<fy_diag, DiagFree> diag;
  std::unique_ptr<fy_parser, ParserFree> parser;
};
Parser NewParser(std::string_view text, bool comments, void (*output)(fy_diag*, void*, const char*, size_t),
                 void* user) {
  Parser out;
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = output;
  dcfg.user = user;
  dcfg.colorize = false;
  out.diag.reset(fy_diag_create(&dcfg));
  fy_parse_cfg cfg{};
  // Subscriptions in the wild repeat keys; the first one wins, so they must
  // load rather than be refused.
  cfg.flags =
      static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_ALLOW_DUPLICATE_KEYS | (comments ? FYPCF_PARSE_COMMENTS : 0));
  cfg.diag = out.diag.get();
  out.parser.reset(fy_parser_create(&cfg));
  if (out.parser && fy_parser_set_string(out.parser.get(), text.data(), text.size()) != 0) out.parser.reset();
  return out;
}

// For a scan that only decides how to rewrite: the full parse reports the
// errors.
void SilentDiag(fy_diag*, void*, const char*, size_t) {}

// Parses the first document of the stream. A stream without any document
// (only comments) yields a null document and no error.
Result<DocPtr> ParseDocument(std::string_view text) {
  if (Error bad = CheckCharacters(text)) return Fail(bad);
  std::string why;
  auto [diag, parser] = NewParser(text, true, CaptureDiag, &why);
  if (!parser) return Fail(Error::New("yaml: parser setup failed"));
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
    if (mapping == watched_) watched_keys_.emplace_back(key);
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

  // Remembers every key looked up or set on this mapping.
  void Watch(fy_node* mapping) { watched_ = mapping; }
  const std::vector<std::string>& WatchedKeys() const { return watched_keys_; }

  fy_document* doc() const { return doc_; }
  // A node that could not be built or attached; the document is incomplete.
  bool failed() const { return failed_; }

 private:
  fy_document* doc_;
  bool failed_ = false;
  fy_node* watched_ = nullptr;
  mutable std::vector<std::string> watched_keys_;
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

bool RelayWanted(const std::optional<DNSRelayOptions>& relay) {
  return relay && !relay->Server.empty() && relay->Port > 0 && !relay->DNS.empty();
}

void applyDNSRelayOverrides(Tree& t, fy_node* root, const std::optional<DNSRelayOptions>& relay) {
  if (!RelayWanted(relay)) return;
  appendRelayProxy(t, root, *relay);
  fy_node* dns = t.EnsureMapping(root, "dns");
  t.SetBool(dns, "enable", true);
  if (!t.FindPair(dns, "nameserver")) {
    // Alibaba Cloud public DNS, then Tencent DNSPod.
    t.SetStringSlice(dns, "nameserver", {"223.5.5.5", "119.29.29.29"});
  }
  t.SetStringSlice(dns, "proxy-server-nameserver", {"tcp://" + relay->DNS + "#" + std::string(kRelayProxyName)});
}

void ApplyAll(Tree& t, fy_node* root, std::string_view controller, std::string_view secret, int mixed_port,
              const std::optional<TUNOptions>& tun, const std::optional<DNSRelayOptions>& dns_relay) {
  applyControllerOverrides(t, root, controller, secret);
  applyListenerOverrides(t, root, mixed_port);
  applySafetyOverrides(t, root);
  applyTunOverrides(t, root, tun);
  applyDNSRelayOverrides(t, root, dns_relay);
}

std::optional<std::string> EmitText(fy_document* doc) {
  char* out = fy_emit_document_to_string(doc, static_cast<fy_emitter_cfg_flags>(FYECF_DEFAULT | FYECF_OUTPUT_COMMENTS));
  if (!out) return std::nullopt;
  std::string text(out);
  std::free(out);
  return text;
}

// Rewriting a large subscription is dominated by building its node tree and
// writing all of it back out, although the overrides touch only a handful of
// top-level entries. So when the text allows it, the entries the overrides
// do not name are copied byte for byte, and only the named ones go through
// the tree and the writer. Whatever this path cannot vouch for falls back to
// the whole-document rewrite.

// One top-level entry: its key and its bytes, from the start of the key's
// line up to the next entry's.
struct Entry {
  std::string key;
  size_t begin = 0;
  size_t end = 0;
};

// The items of the first "proxies" list, when it is a block list whose items
// can be cut out line by line.
struct ProxyItems {
  size_t entry = 0;
  std::vector<size_t> begin;  // start of each item's first line
  std::vector<bool> relay;    // items the relay step drops
  size_t indent = 0;          // column of the items' dashes
};

struct Layout {
  std::vector<Entry> entries;
  std::optional<ProxyItems> proxies;
};

size_t LineStart(std::string_view text, size_t pos) {
  while (pos > 0 && text[pos - 1] != '\n') --pos;
  return pos;
}

// Directives and document markers change how entries relate to the stream
// (tags, later documents), which copying by position would get wrong.
bool HasStreamMarkup(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    std::string_view line = text.substr(i, 3);
    if (line == "---" || line == "..." || line.starts_with('%')) return true;
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return false;
}

bool BlankOrComment(std::string_view lines) {
  size_t i = 0;
  while (i < lines.size()) {
    size_t nl = lines.find('\n', i);
    std::string_view line = lines.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    size_t c = line.find_first_not_of(" \t\r");
    if (c != std::string_view::npos && line[c] != '#') return false;
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return true;
}

std::string TokenText(fy_token* t) {
  size_t len = 0;
  const char* p = t ? fy_token_get_text(t, &len) : nullptr;
  return p ? std::string(p, len) : std::string();
}

// Finds the top-level entries (and, when the relay is wanted, the proxy
// items) from the parser's events. Empty when the document is not a plain
// block mapping at column 0, uses aliases, or does not parse.
std::optional<Layout> ScanLayout(std::string_view text, bool relay) {
  if (HasStreamMarkup(text)) return std::nullopt;
  auto [diag, parser] = NewParser(text, false, SilentDiag, nullptr);
  if (!parser) return std::nullopt;
  fy_parser* p = parser.get();
  struct EventFree {
    fy_parser* p;
    void operator()(fy_event* e) const { fy_parser_event_free(p, e); }
  };

  struct Frame {
    bool mapping;
    bool want_key;
  };
  std::vector<Frame> stack;
  Layout lay;
  bool proxies_next = false;  // the next root value is the first "proxies" value
  bool in_proxies = false;    // stack[1] is that list
  int name_state = 2;         // 0: looking for "name", 1: its value is next, 2: done
  bool root_done = false;
  constexpr size_t npos = std::string_view::npos;

  while (!root_done) {
    std::unique_ptr<fy_event, EventFree> ev(fy_parser_parse(p), EventFree{p});
    if (!ev) return std::nullopt;
    fy_event* e = ev.get();
    switch (e->type) {
      case FYET_STREAM_START:
      case FYET_DOCUMENT_START:
        continue;
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        if (stack.empty()) return std::nullopt;
        stack.pop_back();
        if (stack.size() == 1) in_proxies = false;
        if (stack.empty()) root_done = true;
        continue;
      case FYET_SCALAR:
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START:
        break;
      default:  // aliases, or the stream ending before a mapping
        return std::nullopt;
    }
    const fy_event_type type = e->type;
    const fy_mark* mark = fy_event_start_mark(e);
    if (stack.empty()) {
      if (type != FYET_MAPPING_START || fy_event_get_node_style(e) != FYNS_BLOCK || e->mapping_start.anchor ||
          e->mapping_start.tag) {
        return std::nullopt;
      }
      stack.push_back({true, true});
      continue;
    }
    Frame& f = stack.back();
    const bool is_key = f.mapping && f.want_key;
    if (f.mapping) f.want_key = !f.want_key;
    const size_t depth = stack.size();
    if (depth == 1) {
      if (is_key) {
        if (type != FYET_SCALAR || !mark || LineStart(text, mark->input_pos) != mark->input_pos) return std::nullopt;
        Entry entry{.key = TokenText(e->scalar.value), .begin = mark->input_pos};
        if (!lay.entries.empty() && entry.begin <= lay.entries.back().begin) return std::nullopt;
        proxies_next =
            relay && entry.key == "proxies" &&
            std::none_of(lay.entries.begin(), lay.entries.end(), [](const Entry& x) { return x.key == "proxies"; });
        lay.entries.push_back(std::move(entry));
      } else {
        if (proxies_next && type == FYET_SEQUENCE_START && fy_event_get_node_style(e) == FYNS_BLOCK) {
          lay.proxies = ProxyItems{.entry = lay.entries.size() - 1};
          in_proxies = true;
        }
        proxies_next = false;
      }
    } else if (in_proxies && lay.proxies) {
      ProxyItems& items = *lay.proxies;
      if (depth == 2) {
        items.begin.push_back(npos);
        items.relay.push_back(false);
        name_state = type == FYET_MAPPING_START ? 0 : 2;
      } else if (depth == 3 && stack[2].mapping) {
        if (is_key && name_state == 0 && type == FYET_SCALAR && TokenText(e->scalar.value) == "name") {
          name_state = 1;
        } else if (!is_key && name_state == 1) {
          items.relay.back() = type == FYET_SCALAR && TokenText(e->scalar.value) == kRelayProxyName;
          name_state = 2;
        }
      }
      if (type == FYET_SCALAR && items.begin.back() == npos) {
        if (!mark) return std::nullopt;
        items.begin.back() = mark->input_pos;
      }
    }
    if (type != FYET_SCALAR) {
      // The tree builder refuses deep nesting, which the event stream lets
      // through; leave such input to it.
      if (stack.size() >= FYPCF_GUARANTEED_MINIMUM_DEPTH_LIMIT) return std::nullopt;
      stack.push_back({type == FYET_MAPPING_START, true});
    }
  }
  if (fy_parser_get_stream_error(p) || lay.entries.empty()) return std::nullopt;

  for (size_t i = 0; i < lay.entries.size(); ++i) {
    lay.entries[i].end = i + 1 < lay.entries.size() ? lay.entries[i + 1].begin : text.size();
  }
  if (lay.proxies) {
    // Each item's first scalar must sit on its own dash line, all dashes in
    // one column; otherwise the list goes through the tree.
    ProxyItems& items = *lay.proxies;
    const Entry& entry = lay.entries[items.entry];
    size_t key_line_end = text.find('\n', entry.begin);
    bool ok = !items.begin.empty() && key_line_end != npos;
    for (size_t i = 0; ok && i < items.begin.size(); ++i) {
      size_t pos = items.begin[i];
      if (pos == npos || pos >= entry.end) {
        ok = false;
        break;
      }
      size_t ls = LineStart(text, pos);
      std::string_view prefix = text.substr(ls, pos - ls);
      size_t dash = prefix.find_first_not_of(' ');
      ok = dash != npos && prefix.substr(dash).starts_with("- ") && prefix.find('#') == npos &&
           (i == 0 || (dash == items.indent && ls > items.begin[i - 1]));
      items.indent = dash;
      items.begin[i] = ls;
    }
    if (ok)
      ok = items.begin[0] > key_line_end &&
           BlankOrComment(text.substr(key_line_end + 1, items.begin[0] - key_line_end - 1));
    if (!ok) lay.proxies.reset();
  }
  return lay;
}

void AppendLine(std::string& out, std::string_view piece) {
  if (!out.empty() && out.back() != '\n') out += '\n';
  out.append(piece);
}

// The rewrite by entries: copies untouched entries, runs the overrides on a
// document made of the named entries only, and splices its output in.
std::optional<std::string> RewriteByEntries(std::string_view text, std::string_view controller, std::string_view secret,
                                            int mixed_port, const std::optional<TUNOptions>& tun,
                                            const std::optional<DNSRelayOptions>& dns_relay) {
  const bool relay = RelayWanted(dns_relay);
  std::optional<Layout> lay = ScanLayout(text, relay);
  if (!lay) return std::nullopt;
  // The top-level keys the steps reach do not depend on the document, so a
  // run on an empty mapping names them.
  std::vector<std::string> reached;
  {
    DocPtr scratch(fy_document_create(nullptr));
    fy_node* m = scratch ? fy_node_create_mapping(scratch.get()) : nullptr;
    if (!m || fy_document_set_root(scratch.get(), m) != 0) return std::nullopt;
    Tree t(scratch.get());
    t.Watch(m);
    ApplyAll(t, m, controller, secret, mixed_port, tun, dns_relay);
    reached = t.WatchedKeys();
  }
  auto named = [&](std::string_view key) { return std::ranges::find(reached, key) != reached.end(); };

  // Only the first entry of a key is ever changed; later duplicates stay.
  std::vector<size_t> picked;
  std::vector<std::string_view> seen;
  std::string part;
  for (size_t i = 0; i < lay->entries.size(); ++i) {
    const Entry& e = lay->entries[i];
    if (!named(e.key) || std::ranges::find(seen, e.key) != seen.end()) continue;
    seen.push_back(e.key);
    picked.push_back(i);
    // The proxy list itself is cut by text; the tree only needs a list to
    // put the relay proxy in.
    AppendLine(part,
               lay->proxies && lay->proxies->entry == i ? "proxies: []\n" : text.substr(e.begin, e.end - e.begin));
  }
  if (!part.empty() && part.back() != '\n') part += '\n';

  Result<DocPtr> parsed = part.empty() ? Result<DocPtr>(DocPtr(fy_document_create(nullptr))) : ParseDocument(part);
  if (!parsed || !*parsed) return std::nullopt;
  fy_document* doc = parsed->get();
  fy_node* root = fy_document_root(doc);
  if (!root) {
    root = fy_node_create_mapping(doc);
    if (!root || fy_document_set_root(doc, root) != 0) return std::nullopt;
  }
  if (!IsKind(root, FYNT_MAPPING) || fy_node_mapping_item_count(root) != static_cast<int>(picked.size())) {
    return std::nullopt;
  }
  {
    void* it = nullptr;
    for (size_t i : picked) {
      fy_node_pair* pair = fy_node_mapping_iterate(root, &it);
      fy_node* k = pair ? fy_node_pair_key(pair) : nullptr;
      if (!IsKind(k, FYNT_SCALAR) || ScalarText(k) != lay->entries[i].key) return std::nullopt;
    }
  }

  Tree t(doc);
  t.Watch(root);
  ApplyAll(t, root, controller, secret, mixed_port, tun, dns_relay);
  if (t.failed()) return std::nullopt;
  // A key the steps reach that was not carried over would come out twice;
  // the scratch run above is meant to rule that out.
  for (const std::string& k : t.WatchedKeys()) {
    if (!named(k)) return std::nullopt;
  }

  std::vector<std::string_view> keys;
  {
    void* it = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(root, &it)) keys.push_back(ScalarText(fy_node_pair_key(pair)));
  }
  std::optional<std::string> emitted = EmitText(doc);
  if (!emitted) return std::nullopt;

  // Split the output into one piece per entry: each starts at a line in
  // column 0 that is not a list item or comment.
  std::vector<std::string_view> pieces;
  {
    std::string_view out = *emitted;
    std::vector<size_t> starts;
    for (size_t i = 0; i < out.size();) {
      char c = out[i];
      if (c != ' ' && c != '-' && c != '#' && c != '\n' && c != '\t') starts.push_back(i);
      size_t nl = out.find('\n', i);
      if (nl == std::string_view::npos) break;
      i = nl + 1;
    }
    if (starts.size() != keys.size() || starts.empty() || starts[0] != 0) return std::nullopt;
    for (size_t i = 0; i < starts.size(); ++i) {
      size_t end = i + 1 < starts.size() ? starts[i + 1] : out.size();
      std::string_view piece = out.substr(starts[i], end - starts[i]);
      std::string_view key = keys[i];
      bool starts_with_key = (piece.starts_with(key) && piece.substr(key.size()).starts_with(':')) ||
                             piece.starts_with('"') || piece.starts_with('\'');
      if (!starts_with_key) return std::nullopt;
      pieces.push_back(piece);
    }
  }

  // The relay proxy, laid out as an item of the subscription's own list.
  std::string relay_item;
  if (relay && lay->proxies) {
    fy_node* list = t.FindValue(root, "proxies");
    int n = IsKind(list, FYNT_SEQUENCE) ? fy_node_sequence_item_count(list) : 0;
    fy_node* item = n > 0 ? fy_node_sequence_get_by_index(list, n - 1) : nullptr;
    if (!IsKind(item, FYNT_MAPPING)) return std::nullopt;
    char* s = fy_emit_node_to_string(item, static_cast<fy_emitter_cfg_flags>(FYECF_DEFAULT | FYECF_OUTPUT_COMMENTS));
    if (!s) return std::nullopt;
    std::string body(s);
    std::free(s);
    const std::string indent(lay->proxies->indent, ' ');
    bool first = true;
    for (size_t i = 0; i < body.size();) {
      size_t nl = body.find('\n', i);
      std::string_view line = std::string_view(body).substr(i, nl == std::string::npos ? std::string::npos : nl - i);
      if (!line.empty()) {
        relay_item += indent;
        relay_item += first ? "- " : "  ";
        relay_item += line;
        relay_item += '\n';
        first = false;
      }
      if (nl == std::string::npos) break;
      i = nl + 1;
    }
    // Only block lines can take the list's indentation.
    if (first || relay_item.starts_with(indent + "- {")) return std::nullopt;
  }

  std::string out;
  out.reserve(text.size() + emitted->size() + relay_item.size() + 1);
  out.append(text.substr(0, lay->entries.front().begin));
  size_t next = 0;  // next piece
  for (size_t i = 0; i < lay->entries.size(); ++i) {
    const Entry& e = lay->entries[i];
    if (next >= picked.size() || picked[next] != i) {
      AppendLine(out, text.substr(e.begin, e.end - e.begin));
      continue;
    }
    if (lay->proxies && lay->proxies->entry == i) {
      const ProxyItems& items = *lay->proxies;
      size_t from = e.begin;
      for (size_t k = 0; k < items.begin.size(); ++k) {
        if (!items.relay[k]) continue;
        out.append(text.substr(from, items.begin[k] - from));
        from = k + 1 < items.begin.size() ? items.begin[k + 1] : e.end;
      }
      out.append(text.substr(from, e.end - from));
      AppendLine(out, relay_item);
    } else {
      AppendLine(out, pieces[next]);
    }
    ++next;
  }
  for (; next < pieces.size(); ++next) AppendLine(out, pieces[next]);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}
}  // namespace

TUNOptions DefaultTUNOptions() { return TUNOptions{.Stack = "gvisor", .DNSHijack = {"any:53"}}; }

Result<std::string> Rewrite(std::string_view subscription, std::string_view controller, std::string_view secret,
                            int mixed_port, const std::optional<TUNOptions>& tun,
                            const std::optional<DNSRelayOptions>& dns_relay) {
  std::string_view text = text::TrimSpace(subscription);
  if (text.empty()) return Fail(kErrEmptySubscription);
  if (!CheckCharacters(text)) {
    if (std::optional<std::string> out = RewriteByEntries(text, controller, secret, mixed_port, tun, dns_relay)) {
      return std::move(*out);
    }
  }

  Result<DocPtr> parsed = ParseDocument(text);
  if (!parsed) return Fail(Errorf("core: 订阅配置不是合法 YAML: {}", parsed.error()));
  DocPtr doc = std::move(*parsed);
  fy_node* root = doc ? fy_document_root(doc.get()) : nullptr;
  if (!IsKind(root, FYNT_MAPPING)) return Fail(kErrNotClashConfig);

  Tree t(doc.get());
  ApplyAll(t, root, controller, secret, mixed_port, tun, dns_relay);
  if (t.failed()) return Fail(Errorf("core: 序列化配置失败: {}", Error::New("yaml: building a node failed")));

  std::optional<std::string> out = EmitText(doc.get());
  if (!out) return Fail(Errorf("core: 序列化配置失败: {}", Error::New("yaml: emitter failed")));
  return std::move(*out);
}

}  // namespace velmora::core
