/*
 * Implements the shared transport behind the panel calls. NewRequest builds a form-encoded request
 * under /api/v1/ with fixed headers. Do sends it through the shared HTTP client with a capped body
 * and learns the server clock from its Date header, and Exchange joins the two and turns transport
 * failures into user-facing APIErrors. Get and Post then pass the response to UnwrapWith, which
 * parses the JSON envelope, lets DecodePayload turn data into the caller's type, and maps the
 * status and missing data to errors. The user agent is process-wide state under its own read-write
 * lock, while each Client guards only its clock offset.
 */
#include "panel/client.h"

#include <shared_mutex>

#include "base/text.h"
#include "panel/http_date.h"
#include "panel/url.h"
#include "shell/buildinfo.h"

namespace velmora::panel {

namespace {

using namespace std::chrono_literals;

// Beyond what a caller keeps, this much more is read and thrown away so that
// the connection can be reused; a longer rest closes it instead.
constexpr size_t kDrainLimit = 64 << 10;
// Probe reads at most 1 MiB of body, against kMaxAPIBody's 8 MiB for API calls.
constexpr size_t kProbeBody = 1 << 20;
// Bytes of body quoted in error details; longer bodies are cut to this length and get an ellipsis
// from Truncate.
constexpr size_t kExcerpt = 300;

#if defined(_WIN32)
constexpr std::string_view kPlatform = " (Windows)";
#else
constexpr std::string_view kPlatform = " (Linux)";
#endif

std::shared_mutex ua_mu;
std::string& UserAgentSlot() {
  // Built once on first use; until SetClientVersion runs, the version reads "unknown".
  static std::string ua = buildinfo::Brand().ID + "/unknown" + std::string(kPlatform);
  return ua;
}

// What is kept of a response whose transfer read up to read_limit plus the
// drain allowance.
void DrainAndClose(http::Response& res, size_t read_limit) {
  // Do let the transfer read up to read_limit + kDrainLimit, and only the first read_limit bytes
  // are kept, e.g. 1 MiB of a 1 MiB + 64 KiB read.
  if (res.body.size() > read_limit) res.body.resize(read_limit);
}

std::string PathOf(const std::string& url) {
  auto u = ParseURL(url);
  // An unparsable URL is returned whole.
  return u ? u->path : url;
}

}  // namespace

std::string Truncate(std::string_view s, size_t n) {
  // Counts bytes, not characters: a 406-byte body with n = 300 gives 300 bytes plus "…".
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

void SetClientVersion(std::string_view version) {
  // Trimmed and built before the lock; the slot is replaced under the exclusive lock.
  std::string v(text::TrimSpace(version));
  if (v.empty()) v = "unknown";
  std::unique_lock lock(ua_mu);
  UserAgentSlot() = buildinfo::Brand().ID + "/" + v + std::string(kPlatform);
}

std::string CurrentUserAgent() {
  std::shared_lock lock(ua_mu);
  // Returns a copy taken under the shared lock, so callers never read the slot while a writer
  // replaces it.
  return UserAgentSlot();
}

http::ClientOptions DefaultHTTPOptions() {
  return http::ClientOptions{
      .connect_timeout = 10s,
      .tls_handshake_timeout = 10s,
      .response_header_timeout = 20s,
      .total_timeout = 20s,
      .keep_alive = true,
      .tcp_keepalive = 30s,
      .follow_redirects = true,
      .decompress = true,
      .proxy = "",
      .ca_file = "",
  };
}

std::shared_ptr<const http::Client> DefaultHTTPClient() { return std::make_shared<http::Client>(DefaultHTTPOptions()); }

Error NewError(std::string message, int http_code, std::string detail, std::vector<Error> causes) {
  // message is copied first because it is moved into the payload, and the order in which the two
  // arguments are evaluated is unspecified.
  std::string text = message;
  return Error::WithPayload(std::move(text), APIError{std::move(message), http_code, std::move(detail)},
                            std::move(causes));
}

// Null when err carries no APIError payload.
const APIError* AsError(const Error& err) { return As<APIError>(err); }

Error WrapTransportError(const Error& err) {
  const char* message = "网络连接失败，请检查网络后重试";
  switch (http::Classify(err)) {
    case http::Failure::Canceled: message = "请求已取消"; break;
    case http::Failure::Deadline:
    case http::Failure::Timeout: message = "连接超时，请检查网络后重试"; break;
    case http::Failure::DNS: message = "域名解析失败，服务器可能已更换地址"; break;
    default: break;
  }
  // HTTP code 0; the original message becomes the detail and the original error the cause.
  // Deadline and Timeout share one message, and any other class gets the generic network message.
  return NewError(message, 0, err.Message(), {err});
}

Error DecodePayload(const json::Json& data, int64_t& out) {
  auto v = json::ToInt(data);
  // out is left untouched on failure; a fraction such as 2.5 fails here.
  if (!v) return v.error();
  out = *v;
  return {};
}

Error DecodePayload(const json::Json& data, std::string& out) {
  auto v = json::ToString(data);
  if (!v) return v.error();
  out = *v;
  return {};
}

Error DecodePayload(const json::Json& data, json::Json& out) {
  out = data;
  return {};
}

namespace detail {

// The envelope's texts; "status" is not consulted, so its shape does not matter.
struct Envelope {
  std::string message;
  std::string error;
  const json::Json* data = nullptr;  // present and not null
};

Result<Envelope> ReadEnvelope(const json::Json& doc) {
  Envelope env;
  json::Reader r(doc, "envelope");
  r.String("message", env.message).String("error", env.error);
  // A failure from reading message or error makes the whole envelope undecodable.
  if (Error e = r.Err()) return Fail(e);
  env.data = r.Field("data");
  return env;
}

Error UnwrapWith(const http::Request& req, const http::Response& res,
                 const std::function<Error(const json::Json&)>& decode) {
  // Used for every shape failure: the status becomes HTTPCode, and the detail gathers the URL,
  // content type, encoding, length, cause and a 300-byte body excerpt.
  auto undecodable = [&](const Error& why) {
    return NewError(fmt::format("面板响应无法解析（HTTP {}，{}）", res.status, PathOf(req.url)), res.status,
                    fmt::format("url={} ct={} enc={} len={} err={} body={}", req.url,
                                res.Header("Content-Type").value_or(""), res.Header("Content-Encoding").value_or(""),
                                res.body.size(), why.Message(), Truncate(res.body, kExcerpt)));
  };
  auto doc = json::Parse(res.body);
  if (!doc) return undecodable(doc.error());
  auto env = ReadEnvelope(*doc);
  if (!env) return undecodable(env.error());
  // data is decoded before the status is checked, so a malformed payload is reported as
  // undecodable even on an error status.
  if (env->data) {
    if (Error e = decode(*env->data)) return undecodable(e);
  }
  std::string detail = "url=" + req.url;
  if (res.status < 200 || res.status > 299) {
    // The panel's message, then its error text, then a fixed fallback; the status is kept, as with
    // a 401.
    std::string msg = !env->message.empty() ? env->message : !env->error.empty() ? env->error : "请求失败";
    return NewError(std::move(msg), res.status, std::move(detail));
  }
  if (!env->data) {
    // A 2xx reply without data fails, using the envelope's message when it has one.
    return NewError(env->message.empty() ? "响应缺少 data 字段" : env->message, res.status, std::move(detail));
  }
  return {};
}

}  // namespace detail

Client::Client(std::string_view base_url, Options options)
    : http_(options.http ? std::move(options.http) : DefaultHTTPClient()),
      log_((options.logger ? *options.logger : log::Logger()).With({{"component", "panel"}})),
      now_(options.now ? std::move(options.now) : WallClock([] { return std::chrono::system_clock::now(); })) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

std::chrono::system_clock::time_point Client::LocalNow() const { return now_(); }

std::chrono::system_clock::time_point Client::Now() const {
  std::lock_guard lock(clock_mu_);
  // clock_delta_ stays zero until a Date header has been seen.
  return LocalNow() + clock_delta_;
}

void Client::ObserveClock(std::string_view date) const {
  if (date.empty()) return;
  auto server = ParseHTTPDate(date);
  if (!server) return;
  std::lock_guard lock(clock_mu_);
  // The last parsable Date wins; for a server 10 s ahead, the delta becomes +10 s.
  clock_delta_ = *server - LocalNow();
}

Result<http::Request> Client::NewRequest(std::string_view method, std::string_view path, const std::string& auth,
                                         const Form* form) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes were dropped, so "/user/info" and "user/info" give the same URL.
  std::string url = base_url_ + "/api/v1/" + std::string(path);
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(NewError("接口地址无法解析: " + url, 0, parsed.error().Message(), {parsed.error()}));

  http::Request req{.method = std::string(method), .url = url, .headers = {}, .body = {}};
  if (form) {
    for (const auto& [k, v] : *form) {
      if (!req.body.empty()) req.body += '&';
      // QueryEscape encodes a space as '+', so a coupon "SAVE 10" goes out as SAVE+10.
      req.body += http::QueryEscape(k) + "=" + http::QueryEscape(v);
    }
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  // An empty auth sends no Authorization header, as with sign-in.
  if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
  req.headers.emplace_back("User-Agent", CurrentUserAgent());
  req.headers.emplace_back("Accept", "application/json");
  return req;
}

Result<http::Response> Client::Do(const Context& ctx, const http::Request& req, size_t read_limit) const {
  // The extra kDrainLimit bytes are fetched and then cut by DrainAndClose.
  auto res = http_->Do(ctx, req, {.max_body = read_limit + kDrainLimit});
  if (!res) return res;
  // Any received response updates the clock, whatever its status, before the body is trimmed.
  if (auto date = res->Header("Date")) ObserveClock(*date);
  DrainAndClose(*res, read_limit);
  return res;
}

Result<std::pair<http::Request, http::Response>> Client::Exchange(const Context& ctx, std::string_view method,
                                                                  std::string_view path, const Form* form,
                                                                  const std::string& auth, size_t read_limit) const {
  auto req = NewRequest(method, path, auth, form);
  if (!req) return Fail(req.error());
  auto res = Do(ctx, *req, read_limit);
  if (!res) {
    // The status line came but the body did not: a read failure, not a
    // connection failure.
    if (const auto* got = As<http::ReceivedStatus>(res.error()); got && !ctx.Done()) {
      return Fail(NewError("读取响应失败: " + got->reason, got->status, "url=" + req->url, {res.error()}));
    }
    return Fail(WrapTransportError(res.error()));
  }
  // The request comes back with the response so that errors can quote its URL.
  return std::pair{std::move(*req), std::move(*res)};
}

Result<std::string> Client::PostRaw(const Context& ctx, std::string_view path, const Form& form,
                                    const std::string& auth) const {
  auto ex = Exchange(ctx, "POST", path, &form, auth);
  if (!ex) return Fail(ex.error());
  // No status or envelope check: the body comes back for any status.
  return std::move(ex->second.body);
}

bool Client::Probe(const Context& parent) const {
  auto [ctx, cancel] = WithTimeout(parent, 8s);
  auto ex = Exchange(ctx, "GET", "guest/comm/config", nullptr, "", kProbeBody);
  // Called right after the exchange, since only that exchange needs the deadline.
  cancel();
  if (!ex) return false;
  const http::Response& res = ex->second;
  if (res.status < 200 || res.status > 299) return false;
  auto doc = json::Parse(res.body);
  if (!doc) return false;
  auto env = detail::ReadEnvelope(*doc);
  // Only a 2xx JSON envelope whose data is present and not null counts as a working panel.
  return env && env->data != nullptr;
}

}  // namespace velmora::panel
