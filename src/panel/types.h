// The panel's domain records and their small tables, the module's one error
// payload, and the lenient flag that panels send in many shapes.
//
// Threading: plain values; safe to copy and read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmora::panel {

// What every failure of this module carries. The error's text is Message
// alone; Detail is for developers and never shown to the user.
struct APIError {
  std::string Message;  // Chinese, may be shown to the user
  int HTTPCode = 0;     // 0: no response, or the failure was on our side
  std::string Detail;   // URL, response excerpt
};

// newError: an Error whose text is message and whose payload is the record.
// Causes stay findable with Is/As.
Error NewError(std::string message, int http_code, std::string detail, std::vector<Error> causes = {});
// The APIError anywhere in err's chain, or nullptr.
const APIError* AsError(const Error& err);

// A flag that may arrive as true/false, a number, a text or null.
struct LenientBool {
  bool Set = false;  // a usable value was present
  bool Value = false;

  static LenientBool FromJson(const json::Json& value);
  // From raw JSON text; never fails (unreadable text is unset).
  static LenientBool UnmarshalJSON(std::string_view raw);
  // true or false when Set, null otherwise.
  json::Json MarshalJSON() const;
  bool Or(bool fallback) const { return Set ? Value : fallback; }
};

// The panel's name of a price field, sent unchanged as an order's period.
using BillingCycle = std::string;
// Every cycle, in the order used for every plan and price list.
inline constexpr std::array<std::string_view, 8> kCycles = {
    "month_price", "quarter_price", "half_year_price", "year_price",
    "two_year_price", "three_year_price", "onetime_price", "reset_price"};
// The user's word for a cycle; an unknown text is returned as it is.
std::string Display(std::string_view cycle);
// The cycle equal to text (case-sensitive), or "" when none is.
BillingCycle CycleOf(std::string_view text);

enum class OrderStatus : int { Unknown = -1, Pending = 0, Opening = 1, Cancelled = 2, Completed = 3 };
std::string Display(OrderStatus status);
bool Paid(OrderStatus status);
bool Cancellable(OrderStatus status);
// 0..3 as they are; absent, negative or larger values are Unknown.
OrderStatus OrderStatusOf(std::optional<int64_t> value);

struct Plan {
  int64_t ID = 0;
  std::string Name;
  std::string ContentHTML;  // written by the operator: HTML or Markdown-like text
  std::vector<std::string> Tags;
  int64_t TrafficBytes = 0;
  std::optional<int64_t> DeviceLimit;  // absent: no limit given
  std::map<BillingCycle, int64_t> Prices;  // cents
  std::vector<BillingCycle> Cycles;        // the keys of Prices, in kCycles order
  bool Sell = true;
};

struct PaymentMethod {
  int64_t ID = 0;
  std::string Name;
  std::string Provider;  // the payment gateway's name
};

struct Order {
  std::string TradeNo;
  std::string PlanName;
  BillingCycle Cycle;  // "" when the period is not a known cycle
  OrderStatus Status = OrderStatus::Unknown;
  int64_t AmountCents = 0;
  int64_t BalanceCents = 0;  // the part paid from the account balance
  int64_t CreatedAt = 0;     // Unix seconds
  std::optional<int64_t> PaidAt;
};

struct Subscription {
  std::string SubscribeURL;
  int64_t UploadBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t TotalBytes = 0;
  std::optional<int64_t> ExpiredAt;  // absent: no expiry
  std::optional<int64_t> DeviceLimit;
  std::string PlanName;
  int64_t PlanID = 0;

  bool HasSubscription() const;
};

struct Account {
  std::string Email;
  std::string UUID;
  bool Banned = false;
  int64_t BalanceCents = 0;
  bool HasPlan = false;
  std::string AvatarURL;
};

struct AppVersion {
  std::string Version;
  std::string DownloadURL;
};

// What sign-in and registration give: the value for the Authorization header
// and the subscription token.
struct AuthResult {
  std::string AuthHeader;
  std::string SubscribeToken;
};

struct GiftCardCheckResult {
  bool CanRedeem = false;
  std::string Reason;
};

// From the "subscription-userinfo" header of a subscription download.
struct SubscriptionUserInfo {
  int64_t UploadBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t TotalBytes = 0;
  std::optional<int64_t> ExpireAt;  // Unix seconds
};

// "v1.2.3-beta" → 1, 2, 3; stops at the first piece without leading digits.
std::vector<int64_t> ParseVersion(std::string_view text);
// Position by position, a missing position counting as 0; false when either
// version has no numbers.
bool IsNewerVersion(std::string_view candidate, std::string_view current);

// Leading decimal integer after trimming (optional sign); 0 when none.
int64_t ParseInt64(std::string_view text);
// nullopt for an empty header or one without any key=value piece.
std::optional<SubscriptionUserInfo> ParseUserInfoHeader(std::string_view text);

}  // namespace velmora::panel
