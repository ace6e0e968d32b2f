/*
 * Value helpers for panel data. They cover booleans read leniently from JSON, display names for
 * billing cycles and order statuses, and the mapping of raw status numbers. They also compare
 * dotted version strings, read leading integers leniently and parse the subscription-userinfo
 * header into byte counts and an optional expiry.
 */
#include "panel/types.h"

#include <charconv>
#include <limits>

#include "base/text.h"

namespace velmora::panel {

LenientBool LenientBool::FromJson(const json::Json& value) {
  auto b = json::LenientBoolOf(value);
  // Set stays false whenever LenientBoolOf yields nothing.
  return b ? LenientBool{true, *b} : LenientBool{};
}

LenientBool LenientBool::UnmarshalJSON(std::string_view raw) {
  raw = text::TrimSpace(raw);
  // Blank or unparsable input gives an unset value rather than false.
  if (raw.empty()) return {};
  auto v = json::Parse(raw);
  return v ? FromJson(*v) : LenientBool{};
}

// An unset value marshals as JSON null.
json::Json LenientBool::MarshalJSON() const { return Set ? json::Json(Value) : json::Json(nullptr); }

namespace {
// Indexed in step with kCycles, so both must keep the same order, and kCycleNames must be at least
// as long.
constexpr std::string_view kCycleNames[] = {"月付", "季付", "半年付", "年付", "两年付", "三年付", "一次性", "流量重置"};
}  // namespace

std::string Display(std::string_view cycle) {
  for (size_t i = 0; i < kCycles.size(); ++i) {
    if (kCycles[i] == cycle) return std::string(kCycleNames[i]);
  }
  // An unknown cycle is shown as its raw text.
  return std::string(cycle);
}

BillingCycle CycleOf(std::string_view text) {
  for (std::string_view c : kCycles) {
    if (c == text) return BillingCycle(c);
  }
  // Unknown text gives a default-constructed BillingCycle.
  return {};
}

std::string Display(OrderStatus status) {
  switch (status) {
    case OrderStatus::Pending: return "待支付";
    case OrderStatus::Opening: return "开通中";
    case OrderStatus::Cancelled: return "已取消";
    case OrderStatus::Completed: return "已完成";
    default: return "未知";
  }
}

bool Paid(OrderStatus status) { return status == OrderStatus::Opening || status == OrderStatus::Completed; }
bool Cancellable(OrderStatus status) { return status == OrderStatus::Pending; }

OrderStatus OrderStatusOf(std::optional<int64_t> value) {
  // Only 0 through 3 are cast; absent, negative or larger values give Unknown.
  if (!value || *value < 0 || *value > 3) return OrderStatus::Unknown;
  return static_cast<OrderStatus>(*value);
}

// A URL of only whitespace counts as no subscription.
bool Subscription::HasSubscription() const { return !text::TrimSpace(SubscribeURL).empty(); }

namespace {
// Leading decimal digits of s as a number; nullopt when there are none or
// they do not fit.
std::optional<int64_t> LeadingNumber(std::string_view s, bool allow_sign) {
  size_t n = 0;
  // The sign is allowed only when asked for, so "+7" gives 7 and a lone "-" gives nullopt.
  if (allow_sign && n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  size_t digits_start = n;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == digits_start) return std::nullopt;
  std::string_view num = s.substr(0, n);
  // std::from_chars does not accept a leading '+', so it is dropped here.
  if (num.starts_with('+')) num.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // Digit runs too large for int64_t give nullopt.
  if (ec != std::errc() || ptr != num.data() + num.size()) return std::nullopt;
  return v;
}
}  // namespace

std::vector<int64_t> ParseVersion(std::string_view text) {
  std::string_view s = text::TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  if (s.starts_with('V')) s.remove_prefix(1);
  std::vector<int64_t> out;
  if (s.empty()) return out;
  for (const std::string& piece : text::Split(s, ".")) {
    auto n = LeadingNumber(piece, false);
    // Parsing stops at the first piece without leading digits: "v1.2.3-beta" gives [1, 2, 3],
    // "1.x.3" gives [1].
    if (!n) break;
    out.push_back(*n);
  }
  return out;
}

bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  std::vector<int64_t> a = ParseVersion(candidate), b = ParseVersion(current);
  // If either side has no numbers, the candidate is not counted as newer.
  if (a.empty() || b.empty()) return false;
  // Missing parts count as 0, so "1.2" is not newer than "1.2.0", while "1.10" is newer than
  // "1.9".
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    int64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// For example, "  -5kb" gives -5, and text without digits gives 0.
int64_t ParseInt64(std::string_view text) { return LeadingNumber(text::TrimSpace(text), true).value_or(0); }

std::optional<SubscriptionUserInfo> ParseUserInfoHeader(std::string_view header) {
  if (text::TrimSpace(header).empty()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> kv;
  for (const std::string& piece : text::Split(header, ";")) {
    size_t eq = piece.find('=');
    // Pieces without '=' or starting with it are skipped; a repeated key keeps its last value.
    if (eq == std::string::npos || eq == 0) continue;
    kv[std::string(text::TrimSpace(std::string_view(piece).substr(0, eq)))] =
        std::string(text::TrimSpace(std::string_view(piece).substr(eq + 1)));
  }
  // A header with no key=value pairs gives nullopt.
  if (kv.empty()) return std::nullopt;
  auto get = [&](std::string_view key) -> int64_t {
    auto it = kv.find(key);
    return it == kv.end() ? 0 : ParseInt64(it->second);
  };
  SubscriptionUserInfo info{get("upload"), get("download"), get("total"), std::nullopt};
  // An expire of zero or below leaves ExpireAt unset; "upload=1; download=2; total=10; expire=0"
  // gives 1, 2 and 10 with no expiry.
  if (int64_t expire = get("expire"); expire > 0) info.ExpireAt = expire;
  return info;
}

}  // namespace velmora::panel
