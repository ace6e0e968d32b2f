// The records the client keeps between runs, and their file forms. Keys come
// out in the order the fields are listed; decoding is strict about types and
// ignores keys it does not know.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmora::store {

// The signed-in account.
struct Credentials {
  std::string AuthHeader;      // the panel's Authorization header value
  std::string SubscribeToken;  // the account's subscription token
  std::string Email;           // as the user typed it; may be empty
  int64_t SavedAt = 0;         // Unix seconds of the sign-in

  bool Valid() const { return !AuthHeader.empty() && !SubscribeToken.empty(); }
};

struct SubscriptionMeta {
  int64_t FetchedAt = 0;
  // Only "scheme://host[:port]": the path and query carry the account's token.
  std::string SourceURL;
  int UpdateIntervalHours = 0;  // 0 when the server announced none
};

// The user's preferences; the store does not judge the values.
struct Settings {
  std::string Mode;
  std::string Node;  // empty: the automatic choice
  bool RemoteDNS = false;
  std::string Routing;
};

// The order created here that still waits for payment.
struct PendingOrder {
  std::string TradeNo;  // empty: none pending
  std::string PlanName;
  std::string Cycle;
  int64_t PriceCents = 0;
  int64_t MethodID = 0;
  int64_t CreatedAt = 0;
};

// One finished connection.
struct TrafficRecord {
  int64_t At = 0;
  int64_t Up = 0;
  int64_t Down = 0;
  int64_t Billed = 0;

  int64_t Used() const { return Up + Down; }
};

struct NodeInfo {
  std::string Name;
  std::string Type;  // the core's proxy type name
};

// The main group's members as last seen, for showing while no core runs.
struct NodeList {
  std::string Group;
  std::vector<NodeInfo> Nodes;

  // The first member of the core's automatic type, or empty text.
  std::string AutoName() const;
  bool Has(std::string_view name) const;
};

// JSON forms. Decoding fills the record field by field and stops at the
// first problem, leaving the fields read so far in place.
json::Json ToJSON(const Credentials& v);
json::Json ToJSON(const SubscriptionMeta& v);
json::Json ToJSON(const Settings& v);
json::Json ToJSON(const PendingOrder& v);
json::Json ToJSON(const TrafficRecord& v);
json::Json ToJSON(const std::vector<TrafficRecord>& v);
json::Json ToJSON(const NodeList& v);

Error FromJSON(const json::Json& j, Credentials& out);
Error FromJSON(const json::Json& j, SubscriptionMeta& out);
Error FromJSON(const json::Json& j, Settings& out);
Error FromJSON(const json::Json& j, PendingOrder& out);
Error FromJSON(const json::Json& j, TrafficRecord& out);
Error FromJSON(const json::Json& j, std::vector<TrafficRecord>& out);
Error FromJSON(const json::Json& j, NodeList& out);

// "scheme://host[:port]" of url; empty when url has no scheme or host or does
// not parse. User information before the host is dropped with the rest.
std::string SourceOrigin(std::string_view url);

}  // namespace velmora::store
