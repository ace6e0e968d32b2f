/*
 * Finds the public IP address that traffic leaves from by asking lookup services one after
 * another. ParseServices turns up to four configured pieces into providers and pairs each one, by
 * its position, with one answer-shape parser. BuildLists picks the direct and proxied lists from
 * these, and a Prober holds the lists behind a shared const pointer. Probe builds a new HTTP
 * client for each call, with timeouts and an optional local proxy, and tries each provider through
 * Query until one answers with a 2xx status and a body its parser accepts. Every parser reads
 * through Object and rejects JSON that is not an object or has a blank IP.
 */
#include "netcheck/netcheck.h"

#include <array>
#include <chrono>
#include <utility>

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "shell/buildinfo.h"

namespace velmora::netcheck {

namespace {

using namespace std::chrono_literals;

// One budget covers the whole Probe call, for all services together. The client's total timeout
// uses the same value, so one hanging service can use up all of it.
constexpr auto kOverallTimeout = 8s;
constexpr auto kDialTimeout = 6s;
constexpr auto kTLSHandshakeTimeout = 6s;
// Response bodies are capped at 64 KiB (65,536 bytes).
constexpr size_t kMaxBody = 64 * 1024;

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// A JSON object, or nullopt for anything that is not valid JSON of object
// shape (null reads as an empty object).
std::optional<json::Json> Object(std::string_view body) {
  auto j = json::Parse(body);
  if (!j) return std::nullopt;
  // JSON null becomes an empty object, which is then rejected because it has no "ip" field.
  if (j->is_null()) return json::Json::object();
  if (!j->is_object()) return std::nullopt;
  return std::move(*j);
}

// The "ip" and "country" fields that three of the shapes share.
std::optional<IPInfo> IPAndCountry(const json::Json& obj, bool with_country) {
  IPInfo info;
  json::Reader r(obj);
  r.String("ip", info.IP);
  if (with_country) r.String("country", info.Country);
  // A reader error, such as "ip" being a number, rejects the answer, and so does a blank IP.
  // Otherwise the IP is kept exactly as sent, without trimming.
  if (r.Err() || Blank(info.IP)) return std::nullopt;
  if (with_country) info.Country = localizeCountry(info.Country);
  return info;
}

}  // namespace

bool IPInfo::Valid() const { return !Blank(IP); }

std::string IPInfo::Display() const {
  if (Blank(Country)) return IP;
  return IP + " · " + Country;
}

std::optional<IPInfo> parseStatusEnvelope(std::string_view body) {
  auto obj = Object(body);
  if (!obj) return std::nullopt;
  std::string ret;
  json::Reader r(*obj);
  r.String("ret", ret);
  // The comparison is case-sensitive, so "OK" fails.
  if (r.Err() || ret != "ok") return std::nullopt;
  IPInfo info;
  std::vector<std::string> location;
  // If "data" is missing, the IP stays empty and the blank check below rejects the answer.
  if (const json::Json* data = r.Field("data")) {
    json::Reader d(*data);
    d.String("ip", info.IP).StringList("location", location);
    if (d.Err()) return std::nullopt;
  }
  if (Blank(info.IP)) return std::nullopt;
  // This service already answers in Chinese.
  if (!location.empty()) info.Country = std::string(text::TrimSpace(location.front()));
  return info;
}

std::optional<IPInfo> parseSuccessFlag(std::string_view body) {
  auto obj = Object(body);
  if (!obj) return std::nullopt;
  json::Reader r(*obj);
  // A flag that is not a boolean, such as the text "true", is a reader error and rejects the
  // answer.
  bool success = true;  // an answer without the flag counts as a success
  r.Bool("success", success);
  if (r.Err() || !success) return std::nullopt;
  return IPAndCountry(*obj, true);
}

std::optional<IPInfo> parseCountryCode(std::string_view body) {
  auto obj = Object(body);
  if (!obj) return std::nullopt;
  return IPAndCountry(*obj, true);
}

std::optional<IPInfo> parseBare(std::string_view body) {
  auto obj = Object(body);
  if (!obj) return std::nullopt;
  return IPAndCountry(*obj, false);
}

std::string localizeCountry(std::string_view country) {
  static const std::array<std::pair<std::string_view, std::string_view>, 68> kTable = {{
      {"HK", "香港"}, {"Hong Kong", "香港"},
      {"TW", "台湾"}, {"Taiwan", "台湾"},
      {"MO", "澳门"}, {"Macao", "澳门"}, {"Macau", "澳门"},
      {"CN", "中国"}, {"China", "中国"},
      {"JP", "日本"}, {"Japan", "日本"},
      {"KR", "韩国"}, {"South Korea", "韩国"},
      {"SG", "新加坡"}, {"Singapore", "新加坡"},
      {"US", "美国"}, {"United States", "美国"},
      {"CA", "加拿大"}, {"Canada", "加拿大"},
      {"GB", "英国"}, {"United Kingdom", "英国"},
      {"DE", "德国"}, {"Germany", "德国"},
      {"FR", "法国"}, {"France", "法国"},
      {"NL", "荷兰"}, {"Netherlands", "荷兰"},
      {"RU", "俄罗斯"}, {"Russia", "俄罗斯"},
      {"TR", "土耳其"}, {"Turkey", "土耳其"}, {"Türkiye", "土耳其"},
      {"IN", "印度"}, {"India", "印度"},
      {"VN", "越南"}, {"Vietnam", "越南"},
      {"TH", "泰国"}, {"Thailand", "泰国"},
      {"MY", "马来西亚"}, {"Malaysia", "马来西亚"},
      {"PH", "菲律宾"}, {"Philippines", "菲律宾"},
      {"ID", "印度尼西亚"}, {"Indonesia", "印度尼西亚"},
      {"AU", "澳大利亚"}, {"Australia", "澳大利亚"},
      {"NZ", "新西兰"}, {"New Zealand", "新西兰"},
      {"AR", "阿根廷"}, {"Argentina", "阿根廷"},
      {"BR", "巴西"}, {"Brazil", "巴西"},
      {"IE", "爱尔兰"}, {"Ireland", "爱尔兰"},
      {"IT", "意大利"}, {"Italy", "意大利"},
      {"ES", "西班牙"}, {"Spain", "西班牙"},
      {"SE", "瑞典"}, {"Sweden", "瑞典"},
      {"CH", "瑞士"}, {"Switzerland", "瑞士"},
      {"PL", "波兰"}, {"Poland", "波兰"},
      {"AE", "阿联酋"}, {"United Arab Emirates", "阿联酋"},
      {"ZA", "南非"}, {"South Africa", "南非"},
  }};
  // Matching is exact after trimming: " Macau\t" becomes 澳门, while "hk" and "japan" come back
  // unchanged. A key not in the table comes back trimmed.
  std::string_view key = text::TrimSpace(country);
  for (const auto& [k, name] : kTable) {
    if (k == key) return std::string(name);
  }
  return std::string(key);
}

bool ParseServices(const std::vector<std::string>& pieces, std::vector<provider>& out) {
  using Parse = std::optional<IPInfo> (*)(std::string_view);
  static constexpr std::array<Parse, 4> kShapes = {parseStatusEnvelope, parseSuccessFlag, parseCountryCode,
                                                   parseBare};
  out.clear();
  // Pieces after the fourth are ignored, because each position has exactly one shape.
  for (size_t i = 0; i < pieces.size() && i < kShapes.size(); ++i) {
    std::string_view piece = text::TrimSpace(pieces[i]);
    std::string name, url;
    if (piece.starts_with("https://") || piece.starts_with("http://")) {
      url = std::string(piece);
    } else if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      name = std::string(text::TrimSpace(piece.substr(0, eq)));
      url = std::string(text::TrimSpace(piece.substr(eq + 1)));
    }
    // A piece that is neither a URL nor "name=URL" leaves url empty and fails here. out still
    // holds the providers added before it.
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    if (name.empty()) {
      std::string_view host = std::string_view(url).substr(url.find("://") + 3);
      host = host.substr(0, host.find_first_of("/?#"));
      if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
      if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
      name = std::string(host);
    }
    out.push_back(provider{std::move(name), std::move(url), kShapes[i]});
  }
  return true;
}

ProviderLists BuildLists(const std::vector<std::string>& services) {
  std::vector<provider> all;
  ProviderLists lists;
  // For a bad setting both lists stay empty, so Probe later reports that no service is available.
  if (!ParseServices(services, all)) return lists;
  auto take = [&](std::vector<provider>& list, std::initializer_list<size_t> shapes) {
    for (size_t i : shapes) {
      if (i < all.size()) list.push_back(all[i]);
    }
  };
  // Each position names a shape. direct tries envelope, flag, then bare; proxied tries flag,
  // country code, then bare. An index past the number of configured pieces is skipped.
  take(lists.direct, {0, 1, 3});
  take(lists.proxied, {1, 2, 3});
  return lists;
}

Prober::Prober(log::Logger logger) : log_(logger.With({{"component", "netcheck"}})) {
  // Built once for the life of the program.
  static const auto kBuilt = std::make_shared<const ProviderLists>(BuildLists(buildinfo::IPLookupURLs()));
  lists_ = kBuilt;
}

Prober::Prober(const std::vector<std::string>& services, log::Logger logger)
    : lists_(std::make_shared<const ProviderLists>(BuildLists(services))),
      log_(logger.With({{"component", "netcheck"}})) {}

Prober NewProber(log::Logger logger) { return Prober(std::move(logger)); }

namespace {

Result<IPInfo> Query(const http::Client& client, const Context& ctx, const provider& p) {
  http::Request req{.method = "GET", .url = p.url, .headers = {{"User-Agent", "curl/8.0"}}, .body = ""};
  // The client reads at most the cap and drops the connection after it, so
  // nothing is left to drain.
  auto resp = client.Do(ctx, req, http::DoOptions{.max_body = kMaxBody});
  if (!resp) return Fail(resp.error());
  // Any 2xx status counts as success. Any other status fails with the provider name and the status
  // number.
  if (resp->status < 200 || resp->status > 299) return Fail(Error::New(fmt::format("{} 返回 HTTP {}", p.name, resp->status)));
  auto info = p.parse(resp->body);
  if (!info) return Fail(Error::New(fmt::format("{} 返回的内容无法解析", p.name)));
  return *info;
}

}  // namespace

Result<IPInfo> Prober::Probe(const Context& ctx, int port) const {
  http::ClientOptions opts;
  opts.connect_timeout = std::chrono::duration_cast<http::ClientOptions::ms>(kDialTimeout);
  opts.tls_handshake_timeout = std::chrono::duration_cast<http::ClientOptions::ms>(kTLSHandshakeTimeout);
  opts.total_timeout = std::chrono::duration_cast<http::ClientOptions::ms>(kOverallTimeout);
  opts.keep_alive = false;
  opts.ca_file = ca_file;
  // A port of 0 or below means no proxy at all. A port of 65536 or more fails before any request
  // is made.
  if (port >= 1) {
    if (port > 65535) {
      return Fail(Errorf("netcheck: 代理地址无效: {}", Error::New(fmt::format("端口超出范围: {}", port))));
    }
    opts.proxy = "http://127.0.0.1:" + std::to_string(port);
  }
  http::Client client(opts);

  // The deadline is the caller's context narrowed to kOverallTimeout. release is called on both
  // return paths.
  auto [call_ctx, release] = WithTimeout(ctx, kOverallTimeout);
  // A non-empty override replaces both lists, whatever the port.
  const std::vector<provider>& list = !override.empty() ? override : (port >= 1 ? lists_->proxied : lists_->direct);
  // last stays empty only when the list has no providers, which leads to the "no services" message
  // below.
  Error last;
  for (const provider& p : list) {
    auto info = Query(client, call_ctx, p);
    if (info) {
      release();
      return *info;
    }
    last = info.error();
    log_.Debug("出口 IP 查询源不可用", {{"provider", p.name}, {"err", last}});
    // Once the deadline passes or the caller cancels, the remaining services are skipped, so a
    // hanging first service ends the probe.
    if (call_ctx.Done()) break;
  }
  release();
  // When every service failed, the reported message is the last failure's.
  if (!last) last = Error::New("没有可用的查询源");
  return Fail(Errorf("netcheck: 查询出口 IP 失败: {}", last));
}

}  // namespace velmora::netcheck
