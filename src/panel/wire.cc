/*
 * Reads each payload record out of the panel's "data" JSON with json::Reader, then turns records
 * into the domain records of types.h. Each DecodePayload chains reads on one Reader and returns
 * that Reader's error. Optional keys go through OptInt or OptFloat so that an absent key stays
 * nullopt, flags go through LenientBool, and nested plans use the PlanRecord decoder. The To
 * functions then change units and fill gaps: plan traffic from GiB to bytes, float prices to whole
 * cents, plan visibility and order, and fallbacks for missing names and plan ids.
 */
#include "panel/wire.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace velmora::panel {

namespace {

// The factor from transfer_enable, given in GiB, to bytes.
constexpr int64_t kGiB = int64_t{1} << 30;
// Where plans without "sort" go: after every plan with a smaller value.
constexpr int64_t kUnsorted = int64_t{1} << 30;

// An absent key leaves out untouched. The value is stored only when the Reader has no error at
// all, so once any earlier field has failed, later optional fields stay unset too.
void OptInt(json::Reader& r, std::string_view key, std::optional<int64_t>& out) {
  if (!r.Has(key)) return;
  int64_t v = 0;
  r.Int(key, v);
  if (!r.Err()) out = v;
}

void OptFloat(json::Reader& r, std::string_view key, std::optional<double>& out) {
  if (!r.Has(key)) return;
  double v = 0;
  r.Float(key, v);
  if (!r.Err()) out = v;
}

// Read only when the field is present; LenientBool itself never fails.
void Lenient(const json::Reader& r, std::string_view key, LenientBool& out) {
  if (const json::Json* v = r.Field(key)) out = LenientBool::FromJson(*v);
}

// The nested record is skipped when it is absent or the Reader has already failed. A failing
// nested decode fails the outer Reader as "field <key>: …" and leaves out unset.
template <typename T>
void Nested(json::Reader& r, std::string_view key, std::optional<T>& out) {
  const json::Json* v = r.Field(key);
  if (!v || r.Err()) return;
  T rec;
  if (Error e = DecodePayload(*v, rec)) {
    r.Fail(fmt::format("field {}: {}", key, e.Message()));
    return;
  }
  out = std::move(rec);
}

// Cents as a whole number, halves away from zero; nullopt when the value
// cannot be a price at all.
std::optional<int64_t> Cents(double price) {
  // std::round sends halves away from zero (0.5 gives 1). The bound 9.2e18 lies below the int64
  // maximum of about 9.22e18, so the cast cannot overflow; NaN, infinities and values such as
  // 1e300 give nullopt.
  double r = std::round(price);
  if (!std::isfinite(r) || r >= 9.2e18 || r <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(r);
}

}  // namespace

Error DecodePayload(const json::Json& data, AuthRecord& out) {
  json::Reader r(data, "auth");
  r.String("token", out.token).String("auth_data", out.auth_data);
  return r.Err();
}

Error DecodePayload(const json::Json& data, UserInfoRecord& out) {
  json::Reader r(data, "user");
  r.String("email", out.email).Int("transfer_enable", out.transfer_enable);
  OptInt(r, "expired_at", out.expired_at);
  Lenient(r, "banned", out.banned);
  r.Int("balance", out.balance);
  OptInt(r, "plan_id", out.plan_id);
  r.String("uuid", out.uuid).String("avatar_url", out.avatar_url);
  return r.Err();
}

Error DecodePayload(const json::Json& data, PlanRecord& out) {
  json::Reader r(data, "plan");
  OptInt(r, "id", out.id);
  r.String("name", out.name).String("content", out.content).StringList("tags", out.tags);
  // One slot per kCycles entry, so slot i always stands for kCycles[i] even when its key is
  // absent.
  out.prices.assign(kCycles.size(), std::nullopt);
  for (size_t i = 0; i < kCycles.size(); ++i) OptFloat(r, kCycles[i], out.prices[i]);
  r.Int("transfer_enable", out.transfer_enable);
  OptInt(r, "device_limit", out.device_limit);
  Lenient(r, "show", out.show);
  Lenient(r, "sell", out.sell);
  OptInt(r, "sort", out.sort);
  return r.Err();
}

Error DecodePayload(const json::Json& data, SubscriptionRecord& out) {
  json::Reader r(data, "subscription");
  std::string token;
  std::optional<int64_t> next_reset_at;
  r.String("token", token);
  OptInt(r, "expired_at", out.expired_at);
  r.Int("u", out.u).Int("d", out.d).Int("transfer_enable", out.transfer_enable);
  OptInt(r, "device_limit", out.device_limit);
  OptInt(r, "next_reset_at", next_reset_at);
  r.String("subscribe_url", out.subscribe_url);
  Nested(r, "plan", out.plan);
  OptInt(r, "plan_id", out.plan_id);
  return r.Err();
}

Error DecodePayload(const json::Json& data, PaymentMethodRecord& out) {
  json::Reader r(data, "payment method");
  double fee = 0;
  OptInt(r, "id", out.id);
  r.String("name", out.name).String("payment", out.payment);
  r.Float("handling_fee_fixed", fee).Float("handling_fee_percent", fee);
  return r.Err();
}

Error DecodePayload(const json::Json& data, OrderRecord& out) {
  json::Reader r(data, "order");
  r.String("trade_no", out.trade_no).String("period", out.period);
  OptInt(r, "status", out.status);
  r.Int("total_amount", out.total_amount).Int("balance_amount", out.balance_amount).Int("created_at", out.created_at);
  OptInt(r, "paid_at", out.paid_at);
  Nested(r, "plan", out.plan);
  return r.Err();
}

Error DecodePayload(const json::Json& data, VersionRecord& out) {
  json::Reader r(data, "version");
  std::string other;
  r.String("windows_version", out.windows_version).String("windows_download_url", out.windows_download_url);
  for (const char* key : {"macos_version", "macos_download_url", "android_version", "android_download_url"}) {
    r.String(key, other);
  }
  return r.Err();
}

Error DecodePayload(const json::Json& data, GiftCardCheckRecord& out) {
  json::Reader r(data, "gift card");
  Lenient(r, "can_redeem", out.can_redeem);
  r.String("reason", out.reason);
  return r.Err();
}

Error DecodePayload(const json::Json& data, GiftCardRedeemRecord& out) {
  json::Reader r(data, "gift card");
  std::string template_name;
  r.String("message", out.message).String("template_name", template_name);
  return r.Err();
}

// auth_data is checked first, so a response lacking both reports the missing auth_data. auth_data
// becomes the header value and token the subscription token.
Result<AuthResult> ToCredentials(const AuthRecord& rec) {
  if (rec.auth_data.empty()) return Fail(NewError("登录响应缺少 auth_data", 0, ""));
  if (rec.token.empty()) return Fail(NewError("登录响应缺少订阅 token", 0, ""));
  return AuthResult{rec.auth_data, rec.token};
}

// Traffic is compared with max / kGiB before multiplying, so it never overflows. 2^40 GiB exceeds
// the limit of about 2^33 and clamps to the int64 maximum, and a very negative quota clamps to the
// minimum.
std::optional<Plan> ToPlan(const PlanRecord& rec) {
  if (!rec.id) return std::nullopt;
  Plan p;
  p.ID = *rec.id;
  p.Name = rec.name;
  p.ContentHTML = rec.content;
  p.Tags = rec.tags;
  // A quota too large to count in bytes is as good as unlimited.
  p.TrafficBytes = rec.transfer_enable > std::numeric_limits<int64_t>::max() / kGiB ? std::numeric_limits<int64_t>::max()
                   : rec.transfer_enable < std::numeric_limits<int64_t>::min() / kGiB
                       ? std::numeric_limits<int64_t>::min()
                       : rec.transfer_enable * kGiB;
  p.DeviceLimit = rec.device_limit;
  // Both sizes bound the loop, so a prices vector shorter than kCycles is read safely. Absent or
  // non-positive prices are skipped before rounding, so 0.4 is kept as 0 cents. Cycles fills in
  // kCycles order, matching the keys of Prices.
  for (size_t i = 0; i < kCycles.size() && i < rec.prices.size(); ++i) {
    if (!rec.prices[i] || *rec.prices[i] <= 0) continue;
    auto cents = Cents(*rec.prices[i]);
    if (!cents) continue;
    p.Prices[BillingCycle(kCycles[i])] = *cents;
    p.Cycles.emplace_back(kCycles[i]);
  }
  // A plan sells unless the panel set sell false.
  p.Sell = rec.sell.Or(true);
  return p;
}

// Sort keys are recorded for every record that has an id, hidden or not. A plan is hidden only
// when show is set and false. Plans without "sort" get kUnsorted, and the stable sort keeps input
// order for equal keys: sorts 5, none and 2 come out as 2, 5, none.
std::vector<Plan> SortPlans(const std::vector<PlanRecord>& records) {
  std::unordered_map<int64_t, int64_t> keys;
  std::vector<Plan> plans;
  for (const PlanRecord& rec : records) {
    if (rec.id) keys[*rec.id] = rec.sort.value_or(kUnsorted);
    if (rec.show.Set && !rec.show.Value) continue;
    if (auto p = ToPlan(rec)) plans.push_back(std::move(*p));
  }
  // Each plan in plans came from a record with an id, so its key was recorded above.
  std::stable_sort(plans.begin(), plans.end(), [&](const Plan& a, const Plan& b) { return keys[a.ID] < keys[b.ID]; });
  return plans;
}

Order ToOrder(const OrderRecord& rec) {
  Order o;
  o.TradeNo = rec.trade_no;
  // A missing plan or an empty name gives a fixed placeholder name. A period that is not a known
  // cycle leaves Cycle "".
  o.PlanName = rec.plan && !rec.plan->name.empty() ? rec.plan->name : "未知套餐";
  o.Cycle = CycleOf(rec.period);
  o.Status = OrderStatusOf(rec.status);
  o.AmountCents = rec.total_amount;
  o.BalanceCents = rec.balance_amount;
  o.CreatedAt = rec.created_at;
  o.PaidAt = rec.paid_at;
  return o;
}

Subscription ToSubscription(const SubscriptionRecord& rec) {
  Subscription s;
  s.SubscribeURL = rec.subscribe_url;
  s.UploadBytes = rec.u;
  s.DownloadBytes = rec.d;
  s.TotalBytes = rec.transfer_enable;
  s.ExpiredAt = rec.expired_at;
  s.DeviceLimit = rec.device_limit;
  if (rec.plan) s.PlanName = rec.plan->name;
  // plan_id is used only when it is 1 or more. Otherwise the nested plan's id is used, and failing
  // both, PlanID stays 0.
  if (rec.plan_id && *rec.plan_id >= 1) s.PlanID = *rec.plan_id;
  else if (rec.plan && rec.plan->id) s.PlanID = *rec.plan->id;
  return s;
}

Account ToAccount(const UserInfoRecord& rec) {
  // HasPlan is true whenever plan_id was present, whatever its value. A missing or unreadable
  // banned flag counts as not banned.
  return Account{rec.email, rec.uuid, rec.banned.Or(false), rec.balance, rec.plan_id.has_value(), rec.avatar_url};
}

}  // namespace velmora::panel
