// The payload records as the panel sends them inside "data", how each is
// read, and how they become the domain records of types.h. Internal to the
// panel module and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "panel/types.h"

namespace velmora::panel {

// The first n bytes, with "…" when there was more.
std::string Truncate(std::string_view s, size_t n);

struct AuthRecord {
  std::string token;
  std::string auth_data;
};

struct UserInfoRecord {
  std::string email;
  int64_t transfer_enable = 0;
  std::optional<int64_t> expired_at;
  LenientBool banned;
  int64_t balance = 0;
  std::optional<int64_t> plan_id;
  std::string uuid;
  std::string avatar_url;
};

struct PlanRecord {
  std::optional<int64_t> id;
  std::string name;
  std::string content;
  std::vector<std::string> tags;
  std::vector<std::optional<double>> prices;  // one per kCycles entry, in cents
  int64_t transfer_enable = 0;                // gibibytes
  std::optional<int64_t> device_limit;
  LenientBool show;
  LenientBool sell;
  std::optional<int64_t> sort;
};

struct SubscriptionRecord {
  std::optional<int64_t> expired_at;
  int64_t u = 0;
  int64_t d = 0;
  int64_t transfer_enable = 0;
  std::optional<int64_t> device_limit;
  std::string subscribe_url;
  std::optional<PlanRecord> plan;
  std::optional<int64_t> plan_id;
};

struct PaymentMethodRecord {
  std::optional<int64_t> id;
  std::string name;
  std::string payment;
};

struct OrderRecord {
  std::string trade_no;
  std::string period;
  std::optional<int64_t> status;
  int64_t total_amount = 0;
  int64_t balance_amount = 0;
  int64_t created_at = 0;
  std::optional<int64_t> paid_at;
  std::optional<PlanRecord> plan;
};

struct VersionRecord {
  std::string windows_version;
  std::string windows_download_url;
};

struct GiftCardCheckRecord {
  LenientBool can_redeem;
  std::string reason;
};

struct GiftCardRedeemRecord {
  std::string message;
};

Error DecodePayload(const json::Json& data, AuthRecord& out);
Error DecodePayload(const json::Json& data, UserInfoRecord& out);
Error DecodePayload(const json::Json& data, PlanRecord& out);
Error DecodePayload(const json::Json& data, SubscriptionRecord& out);
Error DecodePayload(const json::Json& data, PaymentMethodRecord& out);
Error DecodePayload(const json::Json& data, OrderRecord& out);
Error DecodePayload(const json::Json& data, VersionRecord& out);
Error DecodePayload(const json::Json& data, GiftCardCheckRecord& out);
Error DecodePayload(const json::Json& data, GiftCardRedeemRecord& out);

Result<AuthResult> ToCredentials(const AuthRecord& rec);
// nullopt for a record without "id".
std::optional<Plan> ToPlan(const PlanRecord& rec);
// Visible plans in sort order (see Plans of Client).
std::vector<Plan> SortPlans(const std::vector<PlanRecord>& records);
Order ToOrder(const OrderRecord& rec);
panel::Subscription ToSubscription(const SubscriptionRecord& rec);
panel::Account ToAccount(const UserInfoRecord& rec);

}  // namespace velmora::panel
