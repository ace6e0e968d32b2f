/*
 * Talks to the proxy core's REST controller over loopback and turns its JSON into the plain
 * structs of api.h. Every public call goes through newRequest, then send, then doJSON or
 * doNoContent. newRequest copies the port and secret under a shared lock, so SetEndpoint and Clear
 * may run alongside requests, and a zero port fails with kErrNotRunning before any connection is
 * made. send turns any non-2xx status into an error that names the readable path. The two clients
 * differ only in total timeout: http_ has 5 s, and slowHTTP_ has 30 s for delay tests.
 */
#include "core/api.h"

#include <algorithm>
#include <mutex>

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "shell/buildinfo.h"

namespace velmora::core {
namespace {

// Cap on a response body: 16 << 20 = 16,777,216 bytes.
constexpr size_t kMaxAnswer = 16u << 20;

// Requests go to the core on loopback only: no proxy, least of all the
// system proxy that may point at this very core.
http::ClientOptions loopbackClient(std::chrono::milliseconds timeout) {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(2);
  o.total_timeout = timeout;
  o.keep_alive = true;
  o.follow_redirects = false;
  o.decompress = false;
  o.proxy = "";
  return o;
}

// Null and missing are treated alike: both give nullptr, as does a non-object obj.
const json::Json* Field(const json::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Missing or wrongly typed values read as "" here and as 0 in IntOf, never as an error; for
// example, a connection without "upload" counts 0 bytes.
std::string StringOf(const json::Json& obj, const char* key) {
  const json::Json* v = Field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t IntOf(const json::Json& obj, const char* key) {
  const json::Json* v = Field(obj, key);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

// Non-string elements are skipped, and a missing or non-array value gives an empty list.
std::vector<std::string> StringsOf(const json::Json& obj, const char* key) {
  std::vector<std::string> out;
  const json::Json* v = Field(obj, key);
  if (!v || !v->is_array()) return out;
  for (const json::Json& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// ASCII case-insensitive, so a type of "selector" also counts.
bool IsSelector(const json::Json& entry) { return text::EqualFoldASCII(StringOf(entry, "type"), "Selector"); }

// Uses the last history entry only, so [{"delay":0},{"delay":120}] gives 120 and
// [{"delay":90},{"delay":0}] gives 0, which Node::Usable reads as failing. An empty history gives
// nullopt. Out-of-range values are clamped to int before the cast.
std::optional<int> lastDelay(const json::Json& entry) {
  const json::Json* h = Field(entry, "history");
  if (!h || !h->is_array() || h->empty()) return std::nullopt;
  const json::Json* d = Field(h->back(), "delay");
  if (!d || !d->is_number_integer()) return std::nullopt;
  return static_cast<int>(std::clamp<int64_t>(d->get<int64_t>(), INT32_MIN, INT32_MAX));
}

// The selector the user works in: the first selector that GLOBAL lists, or
// else the byte-wise first selector, so the choice is stable across reads.
std::optional<std::string> pickGroup(const json::Json& proxies) {
  // Names in GLOBAL's "all" that have no entry, or are not selectors, are passed over. With
  // ["DIRECT","Auto","Missing","Pick"], DIRECT and Auto are not selectors and Missing is absent,
  // so the result is "Pick".
  if (const json::Json* global = Field(proxies, "GLOBAL")) {
    for (const std::string& name : StringsOf(*global, "all")) {
      const json::Json* e = Field(proxies, name.c_str());
      if (name != "GLOBAL" && e && IsSelector(*e)) return name;
    }
  }
  std::optional<std::string> best;
  for (auto it = proxies.begin(); it != proxies.end(); ++it) {
    if (it.key() == "GLOBAL" || !IsSelector(it.value())) continue;
    // With selectors "Auto" and "auto", "Auto" wins because 'A' (0x41) sorts below 'a' (0x61).
    if (!best || it.key() < *best) best = it.key();  // std::string compares bytes
  }
  return best;
}

}  // namespace

// Upper-cases ASCII letters only, then compares with the built-in outbound names. "Reject-Drop"
// becomes "REJECT-DROP" and is not proxied. An empty Node, meaning no chain, also gives false.
bool Connection::Proxied() const {
  std::string upper = Node;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  for (std::string_view builtin : {"", "PASS", "DIRECT", "REJECT", "COMPATIBLE", "REJECT-DROP"}) {
    if (upper == builtin) return false;
  }
  return true;
}

// An empty delay_test_url falls back to the build's delay test address.
API::API(log::Logger logger, std::string delay_test_url)
    : http_(loopbackClient(std::chrono::seconds(5))),
      slowHTTP_(loopbackClient(std::chrono::seconds(30))),
      log_(logger.With({{"component", "core-api"}})),
      delay_url_(delay_test_url.empty() ? std::string(buildinfo::DelayTestURL()) : std::move(delay_test_url)) {}

void API::SetEndpoint(int port, std::string secret) {
  {
    std::unique_lock lock(mu_);
    // Only the assignment is under the lock; the log line is written after the lock is released.
    endpoint_ = Endpoint{port, std::move(secret)};
  }
  log_.Info("控制接口已就绪", {{"port", port}});
}

void API::Clear() {
  std::unique_lock lock(mu_);
  // A default Endpoint has port 0, which newRequest reports as kErrNotRunning.
  endpoint_ = Endpoint{};
}

Result<http::Request> API::newRequest(std::string method, std::string_view path, std::string body) const {
  Endpoint ep;
  {
    std::shared_lock lock(mu_);
    // Copying the endpoint under the shared lock means each request uses one consistent port and
    // secret, even if SetEndpoint runs meanwhile.
    ep = endpoint_;
  }
  if (ep.port == 0) return Fail(kErrNotRunning);
  http::Request req;
  req.method = std::move(method);
  req.url = "http://127.0.0.1:" + std::to_string(ep.port) + std::string(path);
  req.headers.emplace_back("Authorization", "Bearer " + ep.secret);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

// path is the escaped form sent on the wire, and shown_path is the readable form used in error
// text. Transport errors are returned unchanged.
Result<http::Response> API::send(const Context& ctx, const http::Client& client, std::string method,
                                 std::string_view path, std::string body, std::string_view shown_path) const {
  Result<http::Request> req = newRequest(std::move(method), path, std::move(body));
  if (!req) return Fail(req.error());
  Result<http::Response> resp = client.Do(ctx, *req, http::DoOptions{.max_body = kMaxAnswer});
  if (!resp) return resp;
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("core: {} 返回 HTTP {}", shown_path, resp->status));
  }
  return resp;
}

Result<std::string> API::doJSON(const Context& ctx, const http::Client& client, std::string_view path,
                                std::string_view shown_path) const {
  Result<http::Response> resp = send(ctx, client, "GET", path, "", shown_path);
  if (!resp) return Fail(resp.error());
  // A body cut at the cap is not valid JSON; the decoder reports it.
  return std::move(resp->body);
}

Error API::doNoContent(const Context& ctx, std::string method, std::string_view path, std::string body,
                       std::string_view shown_path) const {
  // Always uses the 5 s client. A successful response body is discarded.
  Result<http::Response> resp = send(ctx, http_, std::move(method), path, std::move(body), shown_path);
  return resp ? Error() : resp.error();
}

Result<Configs> API::Configs(const Context& ctx) const {
  // The lambda funnels every failure, whether fetching, parsing or reading a field, into the
  // single warning below.
  auto read = [&]() -> Result<::velmora::core::Configs> {
    Result<std::string> body = doJSON(ctx, http_, "/configs", "/configs");
    if (!body) return Fail(body.error());
    Result<json::Json> j = json::Parse(*body);
    if (!j) return Fail(j.error());
    ::velmora::core::Configs c;
    json::Reader r(*j, "configs");
    r.Int("port", c.Port).Int("socks-port", c.SocksPort).Int("mixed-port", c.MixedPort).String("mode", c.Mode);
    // tun is read only when present and not null; otherwise TUN keeps its defaults (disabled,
    // empty device and stack).
    if (const json::Json* tun = r.Field("tun")) {
      json::Reader t(*tun, "configs.tun");
      t.Bool("enable", c.TUN.Enable).String("device", c.TUN.Device).String("stack", c.TUN.Stack);
      if (Error e = t.Err()) return Fail(e);
    }
    if (Error e = r.Err()) return Fail(e);
    return c;
  };
  Result<::velmora::core::Configs> c = read();
  if (!c) log_.Warn("读取内核配置失败", {{"err", c.error()}});
  return c;
}

Error API::SetMode(const Context& ctx, std::string_view mode) const {
  // Only the fixed mode words come here, so no escaping is needed.
  return doNoContent(ctx, "PATCH", "/configs", "{\"mode\":\"" + std::string(mode) + "\"}", "/configs");
}

Result<std::optional<Group>> API::MainGroup(const Context& ctx) const {
  auto read = [&]() -> Result<json::Json> {
    Result<std::string> body = doJSON(ctx, http_, "/proxies", "/proxies");
    if (!body) return Fail(body.error());
    return json::Parse(*body);
  };
  Result<json::Json> answer = read();
  if (!answer) {
    log_.Warn("读取节点列表失败", {{"err", answer.error()}});
    return Fail(answer.error());
  }
  const json::Json* proxies = Field(*answer, "proxies");
  // A missing "proxies" object, or no selector at all, gives an empty optional with no error; only
  // transport and parse failures are errors.
  if (!proxies || !proxies->is_object()) return std::optional<Group>();
  std::optional<std::string> name = pickGroup(*proxies);
  if (!name) return std::optional<Group>();

  const json::Json& entry = (*proxies)[*name];
  Group g;
  g.Name = *name;
  g.Now = StringOf(entry, "now");
  // Nodes keep the group's "all" order, and members with no entry of their own (such as "gone")
  // are dropped.
  for (const std::string& member : StringsOf(entry, "all")) {
    const json::Json* m = Field(*proxies, member.c_str());
    if (!m) continue;
    Node n;
    n.Name = member;
    n.Type = StringOf(*m, "type");
    n.DelayMs = lastDelay(*m);
    const json::Json* alive = Field(*m, "alive");
    // Only an explicit false marks a node dead; a missing or non-boolean "alive" counts as alive.
    n.Alive = !alive || !alive->is_boolean() || alive->get<bool>();
    g.Nodes.push_back(std::move(n));
  }
  return std::optional<Group>(std::move(g));
}

Error API::Select(const Context& ctx, std::string_view group, std::string_view name) const {
  // Built through the JSON library, so quotes in node names are escaped. The group is
  // path-escaped, so "节点 选择" is sent with its space as %20.
  json::Json body = {{"name", std::string(name)}};
  return doNoContent(ctx, "PUT", "/proxies/" + http::PathEscape(group), json::Dump(body), "/proxies/" + std::string(group));
}

Error API::BindGlobalTo(const Context& ctx, std::string_view name) const { return Select(ctx, "GLOBAL", name); }

std::optional<int> API::Delay(const Context& ctx, std::string_view name, Duration timeout) const {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // A zero or negative timeout becomes 3000 ms, so -5s sends timeout=3000.
  if (ms <= 0) ms = 3000;
  std::string path =
      "/proxies/" + http::PathEscape(name) + "/delay?timeout=" + std::to_string(ms) + "&url=" + http::QueryEscape(delay_url_);
  // Uses slowHTTP_ because the core holds the answer for up to the given timeout. Any failure
  // below returns nullopt without logging.
  Result<std::string> body = doJSON(ctx, slowHTTP_, path, "/proxies/" + std::string(name) + "/delay");
  if (!body) return std::nullopt;
  Result<json::Json> j = json::Parse(*body);
  if (!j) return std::nullopt;
  const json::Json* d = Field(*j, "delay");
  if (!d || !d->is_number_integer() || d->get<int64_t>() <= 0 || d->get<int64_t>() > INT32_MAX) return std::nullopt;
  return static_cast<int>(d->get<int64_t>());
}

Result<Connections> API::Connections(const Context& ctx) const {
  Result<std::string> body = doJSON(ctx, http_, "/connections", "/connections");
  if (!body) return Fail(body.error());
  Result<json::Json> j = json::Parse(*body);
  if (!j) return Fail(j.error());
  ::velmora::core::Connections out;
  json::Reader r(*j, "connections");
  // Type errors in the totals fail the whole call, while per-connection fields use the lenient
  // helpers.
  r.Int("uploadTotal", out.UploadTotal).Int("downloadTotal", out.DownloadTotal);
  if (Error e = r.Err()) return Fail(e);
  // The core sends null rather than an empty list when nothing is open.
  if (const json::Json* list = r.Field("connections"); list && list->is_array()) {
    for (const json::Json& c : *list) {
      Connection conn;
      conn.ID = StringOf(c, "id");
      conn.Upload = IntOf(c, "upload");
      conn.Download = IntOf(c, "download");
      std::vector<std::string> chains = StringsOf(c, "chains");
      // The first chain element is the leaf outbound, so ["HK","Proxy"] gives Node "HK".
      if (!chains.empty()) conn.Node = chains.front();
      out.Items.push_back(std::move(conn));
    }
  }
  return out;
}

}  // namespace velmora::core
