/*
 * Reads and writes GNOME's proxy setting through GSettings, converting between the host and port
 * keys of the per-protocol child schemas and the single server text of SystemProxyValues. Reading
 * fetches the mode, the four host and port pairs in kProtocols order and the user's own
 * ignore-hosts list, and FormatServers folds the pairs into one string; writing parses that string
 * with ParseServers, sets or resets each pair, then the bypass list, then the mode. Every schema
 * goes through Open and every key is checked with HasKey first, so an absent schema or key becomes
 * an error.
 */
#include "platform/proxy_settings.h"

#include <gio/gio.h>

#include <array>
#include <charconv>
#include <string_view>
#include <vector>

namespace velmora::platform {

namespace {

// The per-protocol schemas are this id plus "." and a protocol name, e.g.
// "org.gnome.system.proxy.http".
constexpr const char* kProxySchema = "org.gnome.system.proxy";
// The order of the per-protocol form, and of the writes.
constexpr std::array<const char*, 4> kProtocols = {"http", "https", "ftp", "socks"};

// One protocol's proxy; an empty host means the protocol has none and port 0 means no port was
// given. Equality is used by FormatServers.
struct Endpoint {
  std::string host;
  int port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Owns one GSettings handle.
class Handle {
 public:
  // Takes over one reference to s; a moved-from Handle holds null and releases nothing.
  explicit Handle(GSettings* s = nullptr) : s_(s) {}
  Handle(Handle&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  // Swapping hands the old handle to o, which releases it when o is destroyed.
  Handle& operator=(Handle&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Handle() {
    if (s_) g_object_unref(s_);
  }
  GSettings* get() const { return s_; }

 private:
  GSettings* s_;
};

// The handle for a schema, or an error when the schema is not installed:
// g_settings_new would abort the process instead.
Result<Handle> Open(const std::string& schema_id) {
  // With recursive TRUE the lookup also searches the sources the default one chains to; a missing
  // schema gives null here.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, schema_id.c_str(), TRUE) : nullptr;
  if (!schema) {
    return Fail(Errorf("打开系统代理设置失败: {}", Error::New("找不到设置结构 " + schema_id)));
  }
  GSettings* s = g_settings_new_full(schema, nullptr, nullptr);
  // The GSettings object keeps its own reference to the schema, so this one is dropped at once.
  g_settings_schema_unref(schema);
  return Handle(s);
}

bool HasKey(GSettings* s, const char* key) {
  GSettingsSchema* schema = nullptr;
  // The "settings-schema" property hands back a new reference, released below; callers use the
  // result to avoid reading or writing a key the schema lacks.
  g_object_get(s, "settings-schema", &schema, nullptr);
  bool has = schema && g_settings_schema_has_key(schema, key);
  if (schema) g_settings_schema_unref(schema);
  return has;
}

Error MissingKey(std::string_view verb, const std::string& name) {
  return Errorf("{} {} 失败: {}", verb, name, Error::New("设置结构中没有这一项"));
}

// Empty host gives empty text, a port of 0 or less is left out, and a host containing ':' is
// bracketed: {"::1", 7890} gives "[::1]:7890", {"h", 0} gives "h".
std::string JoinHostPort(const Endpoint& e) {
  if (e.host.empty()) return "";
  if (e.port <= 0) return e.host;
  if (e.host.find(':') != std::string::npos) return "[" + e.host + "]:" + std::to_string(e.port);
  return e.host + ":" + std::to_string(e.port);
}

// "host:port", "[v6]:port", "host" or a bare IPv6 address. Text whose port is
// not a number stays whole as the host, so nothing the user had is dropped.
Endpoint SplitHostPort(std::string_view text) {
  Endpoint e;
  // Accepts only a whole decimal number from 0 to 65535; "", "80x" or "70000" fail and leave out
  // untouched.
  auto port_of = [](std::string_view p, int& out) {
    int v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v < 0 || v > 65535) return false;
    out = v;
    return true;
  };
  // "[::1]" gives host "::1" with port 0 and "[::1]:7890" gives port 7890; anything else, such as
  // "[::1]x" or "[::1]:y", keeps the whole text, brackets included, as the host.
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = text.substr(close + 1);
      if (rest.empty()) {
        e.host = std::string(text.substr(1, close - 1));
        return e;
      }
      if (rest.starts_with(':') && port_of(rest.substr(1), e.port)) {
        e.host = std::string(text.substr(1, close - 1));
        return e;
      }
    }
    e.host = std::string(text);
    return e;
  }
  // Exactly one colon followed by a valid port splits, as in "h:8080"; a second colon, as in a
  // bare "::1", keeps the whole text as the host with port 0.
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos &&
      port_of(text.substr(colon + 1), e.port)) {
    e.host = std::string(text.substr(0, colon));
    return e;
  }
  e.port = 0;
  e.host = std::string(text);
  return e;
}

// Only spaces and tabs are stripped.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a;;b" gives "a", "", "b", and "" gives one empty piece.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The servers text as one endpoint per protocol, in kProtocols order.
std::array<Endpoint, 4> ParseServers(std::string_view server) {
  std::array<Endpoint, 4> out;
  server = Trim(server);
  // Blank text leaves all four endpoints empty.
  if (server.empty()) return out;
  // Text without "=" is the single-proxy form.
  if (server.find('=') == std::string_view::npos) {
    Endpoint e = SplitHostPort(server);
    out[0] = out[1] = out[3] = e;  // http, https, socks; the core's mixed port speaks all
    return out;
  }
  // Items without "=" are skipped, protocol names match case-insensitively, unknown names are
  // ignored and a later item for a protocol replaces an earlier one; "HTTP=a:1; socks=b:2" fills
  // index 0 with a:1 and index 3 with b:2.
  for (std::string_view item : SplitOn(server, ';')) {
    item = Trim(item);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string proto(Trim(item.substr(0, eq)));
    for (char& c : proto) c = static_cast<char>(g_ascii_tolower(c));
    for (size_t i = 0; i < kProtocols.size(); ++i) {
      if (proto == kProtocols[i]) out[i] = SplitHostPort(Trim(item.substr(eq + 1)));
    }
  }
  return out;
}

std::string FormatServers(const std::array<Endpoint, 4>& eps) {
  const Endpoint& http = eps[0];
  // The short form is chosen only when ParseServers would rebuild the same endpoints from it: http
  // has a host, https and socks equal it and ftp is empty. So a:1 for http, https and socks gives
  // "a:1".
  if (!http.host.empty() && eps[1] == http && eps[3] == http && eps[2].host.empty()) return JoinHostPort(http);
  std::string out;
  for (size_t i = 0; i < kProtocols.size(); ++i) {
    // Protocols without a host are left out of the list.
    if (eps[i].host.empty()) continue;
    if (!out.empty()) out += ';';
    out += kProtocols[i];
    out += '=';
    out += JoinHostPort(eps[i]);
  }
  return out;
}

Error NotWritable(const std::string& name) {
  return Errorf("写入 {} 失败: {}", name, Error::New("设置项已被锁定，不可修改"));
}

Error SetString(GSettings* s, const char* key, const std::string& name, const std::string& value) {
  if (!HasKey(s, key)) return MissingKey("写入", name);
  // g_settings_set_string returns false when the key is not writable.
  if (!g_settings_set_string(s, key, value.c_str())) return NotWritable(name);
  return {};
}

Error SetInt(GSettings* s, const char* key, const std::string& name, int value) {
  if (!HasKey(s, key)) return MissingKey("写入", name);
  if (!g_settings_set_int(s, key, value)) return NotWritable(name);
  return {};
}

// Leaves the key at the desktop's default, as if the user had never set it.
Error Reset(GSettings* s, const char* key, const std::string& name) {
  if (!HasKey(s, key)) return MissingKey("写入", name);
  // g_settings_reset reports nothing, so writability is checked beforehand.
  if (!g_settings_is_writable(s, key)) return NotWritable(name);
  g_settings_reset(s, key);
  return {};
}

}  // namespace

Result<SystemProxyValues> ReadSystemProxy() {
  auto proxy = Open(kProxySchema);
  if (!proxy) return Fail(proxy.error());
  SystemProxyValues out;

  if (!HasKey(proxy->get(), "mode")) return Fail(MissingKey("读取", "mode"));
  gchar* mode = g_settings_get_string(proxy->get(), "mode");
  // Any mode other than "manual", such as "none" or "auto", reads as disabled.
  out.enabled = mode && std::string_view(mode) == "manual";
  g_free(mode);

  std::array<Endpoint, 4> eps;
  for (size_t i = 0; i < kProtocols.size(); ++i) {
    std::string schema = std::string(kProxySchema) + "." + kProtocols[i];
    auto child = Open(schema);
    if (!child) return Fail(child.error());
    std::string prefix = std::string(kProtocols[i]) + ".";
    // Both keys are checked before either getter runs.
    if (!HasKey(child->get(), "host")) return Fail(MissingKey("读取", prefix + "host"));
    if (!HasKey(child->get(), "port")) return Fail(MissingKey("读取", prefix + "port"));
    gchar* host = g_settings_get_string(child->get(), "host");
    eps[i].host = host ? host : "";
    g_free(host);
    eps[i].port = g_settings_get_int(child->get(), "port");
  }
  out.server = FormatServers(eps);

  if (!HasKey(proxy->get(), "ignore-hosts")) return Fail(MissingKey("读取", "ignore-hosts"));
  // Only a list the user set counts; the desktop's built-in default is not a
  // setting of theirs to save and restore.
  if (GVariant* v = g_settings_get_user_value(proxy->get(), "ignore-hosts")) {
    gsize n = 0;
    // The returned array belongs to the caller but its strings belong to v, so only the array is
    // freed, before v is released.
    const gchar** items = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) {
      if (i > 0) out.bypass += ';';
      out.bypass += items[i];
    }
    g_free(items);
    g_variant_unref(v);
  }
  return out;
}

Error WriteSystemProxy(const SystemProxyValues& values) {
  auto proxy = Open(kProxySchema);
  if (!proxy) return proxy.error();

  // A protocol with no host has both keys reset rather than written empty, so they go back to the
  // desktop's defaults.
  std::array<Endpoint, 4> eps = ParseServers(values.server);
  for (size_t i = 0; i < kProtocols.size(); ++i) {
    std::string schema = std::string(kProxySchema) + "." + kProtocols[i];
    auto child = Open(schema);
    if (!child) return child.error();
    std::string prefix = std::string(kProtocols[i]) + ".";
    Error err;
    if (eps[i].host.empty()) {
      err = Reset(child->get(), "host", prefix + "host");
      if (!err) err = Reset(child->get(), "port", prefix + "port");
    } else {
      err = SetString(child->get(), "host", prefix + "host", eps[i].host);
      if (!err) err = SetInt(child->get(), "port", prefix + "port", eps[i].port);
    }
    if (err) return err;
  }

  // An empty bypass resets the list to the default, matching ReadSystemProxy, which reports an
  // unset list as empty.
  if (values.bypass.empty()) {
    if (Error err = Reset(proxy->get(), "ignore-hosts", "ignore-hosts")) return err;
  } else {
    if (!HasKey(proxy->get(), "ignore-hosts")) return MissingKey("写入", "ignore-hosts");
    std::vector<std::string> items;
    // Items are kept as written, untrimmed and with empty pieces; items owns the strings that ptrs
    // points into, so it must live until set_strv returns.
    for (std::string_view item : SplitOn(values.bypass, ';')) items.emplace_back(item);
    std::vector<const gchar*> ptrs;
    for (const std::string& item : items) ptrs.push_back(item.c_str());
    // GLib string arrays end with a null pointer.
    ptrs.push_back(nullptr);
    if (!g_settings_set_strv(proxy->get(), "ignore-hosts", ptrs.data())) return NotWritable("ignore-hosts");
  }

  // The mode goes last, so the proxy is switched on only after the servers and the bypass list are
  // in place.
  if (Error err = SetString(proxy->get(), "mode", "mode", values.enabled ? "manual" : "none")) return err;
  // Another process (the cleanup mode, then the desktop) must see the values
  // even when this one exits right away.
  g_settings_sync();
  return {};
}

Error NotifySystemProxyChanged() { return {}; }

}  // namespace velmora::platform
