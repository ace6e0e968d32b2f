/*
 * Methods of the panel Client, one per panel endpoint. Most of them go through the Post or Get
 * helpers, which decode the answer into a record type, and then map that record to the public type
 * with a To* function; any request or decode error is passed on as it is. The passport calls and
 * AppVersion pass an empty auth string. Checkout and CancelOrder read the raw answer themselves,
 * because they turn the panel's own message fields into the error text and keep a short excerpt of
 * the body as detail.
 */
#include "base/text.h"
#include "panel/client.h"
#include "panel/url.h"
#include "panel/wire.h"

namespace velmora::panel {

namespace {
// Lengths of the body excerpts put into error details, and a read cap of 1 << 20 = 1,048,576 bytes
// for the cancel answer.
constexpr size_t kCheckoutExcerpt = 300;
constexpr size_t kCancelExcerpt = 200;
constexpr size_t kCancelBody = 1 << 20;
}  // namespace

Result<AuthResult> Client::Login(const Context& ctx, const std::string& email, const std::string& password) const {
  auto rec = Post<AuthRecord>(ctx, "passport/auth/login", {{"email", email}, {"password", password}}, "");
  if (!rec) return Fail(rec.error());
  return ToCredentials(*rec);
}

Result<AuthResult> Client::Register(const Context& ctx, const std::string& email, const std::string& password,
                                    const std::string& email_code, const std::string& invite_code) const {
  Form form{{"email", email}, {"password", password}};
  // The optional codes are sent only when not empty; otherwise the form carries just the email and
  // password.
  if (!email_code.empty()) form["email_code"] = email_code;
  if (!invite_code.empty()) form["invite_code"] = invite_code;
  auto rec = Post<AuthRecord>(ctx, "passport/auth/register", form, "");
  if (!rec) return Fail(rec.error());
  return ToCredentials(*rec);
}

Error Client::SendEmailVerify(const Context& ctx, const std::string& email) const {
  auto r = Post<json::Json>(ctx, "passport/comm/sendEmailVerify", {{"email", email}}, "");
  return r ? Error() : r.error();
}

Error Client::ForgetPassword(const Context& ctx, const std::string& email, const std::string& email_code,
                             const std::string& password) const {
  auto r = Post<json::Json>(ctx, "passport/auth/forget",
                            {{"email", email}, {"email_code", email_code}, {"password", password}}, "");
  return r ? Error() : r.error();
}

Result<Account> Client::Account(const Context& ctx, const std::string& auth) const {
  auto rec = Get<UserInfoRecord>(ctx, "user/info", auth);
  if (!rec) return Fail(rec.error());
  return ToAccount(*rec);
}

Result<Subscription> Client::Subscription(const Context& ctx, const std::string& auth) const {
  auto rec = Get<SubscriptionRecord>(ctx, "user/getSubscribe", auth);
  if (!rec) return Fail(rec.error());
  return ToSubscription(*rec);
}

Result<std::vector<Plan>> Client::Plans(const Context& ctx, const std::string& auth) const {
  auto recs = Get<std::vector<PlanRecord>>(ctx, "user/plan/fetch", auth);
  if (!recs) return Fail(recs.error());
  return SortPlans(*recs);
}

Result<Plan> Client::Plan(const Context& ctx, const std::string& auth, int64_t plan_id) const {
  auto rec = Get<PlanRecord>(ctx, fmt::format("user/plan/fetch?id={}", plan_id), auth);
  if (!rec) return Fail(rec.error());
  auto plan = ToPlan(*rec);
  // ToPlan yields nothing for an incomplete record, and the error detail then carries the
  // requested id.
  if (!plan) return Fail(NewError("套餐信息不完整", 0, fmt::format("id={}", plan_id)));
  return std::move(*plan);
}

Result<std::vector<PaymentMethod>> Client::PaymentMethods(const Context& ctx, const std::string& auth) const {
  auto recs = Get<std::vector<PaymentMethodRecord>>(ctx, "user/order/getPaymentMethod", auth);
  if (!recs) return Fail(recs.error());
  std::vector<PaymentMethod> out;
  for (const PaymentMethodRecord& r : *recs) {
    // Methods without an id are dropped.
    if (r.id) out.push_back(PaymentMethod{*r.id, r.name, r.payment});
  }
  return out;
}

Result<std::string> Client::CreateOrder(const Context& ctx, const std::string& auth, int64_t plan_id,
                                        const BillingCycle& cycle, const std::string& coupon) const {
  Form form{{"plan_id", std::to_string(plan_id)}, {"period", cycle}};
  if (!coupon.empty()) form["coupon_code"] = coupon;
  return Post<std::string>(ctx, "user/order/save", form, auth);
}

Result<std::string> Client::Checkout(const Context& ctx, const std::string& auth, const std::string& trade_no,
                                     int64_t method_id) const {
  auto body = PostRaw(ctx, "user/order/checkout", {{"trade_no", trade_no}, {"method", std::to_string(method_id)}},
                      auth);
  if (!body) return Fail(body.error());
  // The detail keeps at most kCheckoutExcerpt (300) of the body for any error below.
  std::string detail = "body=" + Truncate(*body, kCheckoutExcerpt);
  auto doc = json::Parse(*body);
  std::string message, error;
  const json::Json* data = nullptr;
  if (doc) {
    json::Reader r(*doc, "envelope");
    r.String("message", message).String("error", error);
    data = r.Field("data");
    // A field of the wrong type turns doc into that error, so parse failures and shape failures
    // share the one error below, with the cause attached.
    if (r.Err()) doc = Fail(r.Err());
  }
  if (!doc) return Fail(NewError("支付响应无法解析", 0, detail, {doc.error()}));
  if (data) {
    // A non-empty string in data is the success value. An empty string, false or any other type
    // falls through to the error.
    if (data->is_string() && !data->get_ref<const std::string&>().empty()) return data->get<std::string>();
    // Settled without a payment page, for instance from the balance.
    if (data->is_boolean() && data->get<bool>()) return std::string();
  }
  // The error text uses message first, then error, then a fixed default.
  return Fail(NewError(!message.empty() ? message : !error.empty() ? error : "发起支付失败", 0, detail));
}

Result<std::vector<Order>> Client::Orders(const Context& ctx, const std::string& auth) const {
  auto recs = Get<std::vector<OrderRecord>>(ctx, "user/order/fetch", auth);
  if (!recs) return Fail(recs.error());
  std::vector<Order> out;
  for (const OrderRecord& r : *recs) {
    // Orders without a trade number are skipped.
    if (!r.trade_no.empty()) out.push_back(ToOrder(r));
  }
  return out;
}

Error Client::CancelOrder(const Context& ctx, const std::string& auth, const std::string& trade_no) const {
  Form form{{"trade_no", trade_no}};
  // Exchange is used instead of Post: any 2xx is success whatever the body, and a failure needs
  // the status and the request URL for its error.
  auto ex = Exchange(ctx, "POST", "user/order/cancel", &form, auth, kCancelBody);
  if (!ex) return ex.error();
  const auto& [req, res] = *ex;
  if (res.status >= 200 && res.status <= 299) return {};
  std::string message;
  // A body that is not JSON, or that has no message, gets the default text.
  if (auto doc = json::Parse(res.body)) json::Reader(*doc).String("message", message);
  if (message.empty()) message = "订单无法取消，可能已支付或已失效";
  return NewError(std::move(message), res.status,
                  fmt::format("url={} body={}", req.url, Truncate(res.body, kCancelExcerpt)));
}

Result<OrderStatus> Client::OrderStatus(const Context& ctx, const std::string& auth,
                                        const std::string& trade_no) const {
  // trade_no is escaped because it goes into the query string.
  auto v = Get<int64_t>(ctx, "user/order/check?trade_no=" + http::QueryEscape(trade_no), auth);
  if (!v) return Fail(v.error());
  return OrderStatusOf(*v);
}

Result<GiftCardCheckResult> Client::GiftCardCheck(const Context& ctx, const std::string& auth,
                                                  const std::string& code) const {
  auto rec = Post<GiftCardCheckRecord>(ctx, "user/gift-card/check", {{"code", code}}, auth);
  if (!rec) return Fail(rec.error());
  // A missing can_redeem counts as false.
  return GiftCardCheckResult{rec->can_redeem.Or(false), rec->reason};
}

Result<std::string> Client::GiftCardRedeem(const Context& ctx, const std::string& auth,
                                           const std::string& code) const {
  auto rec = Post<GiftCardRedeemRecord>(ctx, "user/gift-card/redeem", {{"code", code}}, auth);
  if (!rec) return Fail(rec.error());
  // An empty message is replaced with a fixed success text.
  return rec->message.empty() ? std::string("兑换成功") : rec->message;
}

// Failures are logged and returned as nullopt rather than as an error. Both fields are trimmed and
// must be non-empty.
std::optional<AppVersion> Client::AppVersion(const Context& ctx, const std::string& token) const {
  auto rec = Get<VersionRecord>(ctx, "client/app/getVersion?token=" + http::QueryEscape(token), "");
  if (!rec) {
    log_.Warn("版本信息不可用", {{"err", rec.error()}});
    return std::nullopt;
  }
  std::string_view version = text::TrimSpace(rec->windows_version);
  std::string_view url = text::TrimSpace(rec->windows_download_url);
  if (version.empty() || url.empty()) {
    log_.Info("面板未配置 Windows 版本信息");
    return std::nullopt;
  }
  return panel::AppVersion{std::string(version), std::string(url)};
}

}  // namespace velmora::panel
