/*
 * Downloads a subscription config from a user-given URL. The URL's query has every flag parameter
 * replaced by flag=meta, and the request carries only a User-Agent. The body is read up to 32 MiB
 * plus 64 KiB, then cut to 32 MiB. Bad URLs, transport failures, non-2xx statuses and blank bodies
 * become APIErrors. On success, the profile-update-interval and subscription-userinfo headers are
 * read alongside the unchanged body.
 */
#include <charconv>

#include "base/text.h"
#include "panel/client.h"
#include "panel/url.h"

namespace velmora::panel {

namespace {
constexpr size_t kMaxSubscription = 32 << 20;
constexpr size_t kDrain = 64 << 10;
}  // namespace

Result<FetchedSubscription> Client::FetchSubscription(const Context& ctx, std::string_view url) const {
  auto parsed = ParseURL(url);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    return Fail(NewError("订阅地址无法解析: " + std::string(url), 0, parsed ? "" : parsed.error().Message()));
  }
  QueryValues query = ParseQuery(parsed->raw_query);
  // Every existing flag is removed before meta is added, so the server sees exactly one flag.
  std::erase_if(query, [](const auto& kv) { return kv.first == "flag"; });
  query.emplace_back("flag", "meta");
  parsed->raw_query = EncodeQuery(std::move(query));
  parsed->has_query = true;

  // Only the user agent: the subscription server learns nothing else about us.
  http::Request req{.method = "GET", .url = parsed->String(), .headers = {{"User-Agent", CurrentUserAgent()}}};
  // The limit sits 64 KiB above the cap; a body of 32 MiB + 100 bytes is accepted and then cut to
  // exactly 32 MiB below.
  auto res = http_->Do(ctx, req, {.max_body = kMaxSubscription + kDrain});
  if (!res) {
    // A status that arrived before the body failed, without a cancellation, is reported as a read
    // failure that keeps that status; anything else goes through the generic transport mapping.
    if (const auto* got = As<http::ReceivedStatus>(res.error()); got && !ctx.Done()) {
      return Fail(NewError("读取订阅内容失败: " + got->reason, got->status, "url=" + req.url, {res.error()}));
    }
    return Fail(WrapTransportError(res.error()));
  }
  if (res->body.size() > kMaxSubscription) res->body.resize(kMaxSubscription);

  if (res->status < 200 || res->status > 299) {
    return Fail(NewError(fmt::format("拉取订阅失败: HTTP {}", res->status), res->status, "url=" + req.url));
  }
  // A body of only whitespace counts as empty.
  if (text::TrimSpace(res->body).empty()) return Fail(NewError("订阅内容为空", res->status, "url=" + req.url));

  FetchedSubscription out;
  std::string interval(text::TrimSpace(res->Header("profile-update-interval").value_or("")));
  int hours = 0;
  auto [ptr, ec] = std::from_chars(interval.data(), interval.data() + interval.size(), hours);
  // The whole trimmed value must be an integer: " 24 " gives 24, while "12h" leaves the default.
  if (ec == std::errc() && ptr == interval.data() + interval.size()) out.UpdateIntervalHours = hours;
  out.UserInfo = ParseUserInfoHeader(res->Header("subscription-userinfo").value_or(""));
  out.Config = std::move(res->body);
  return out;
}

}  // namespace velmora::panel
