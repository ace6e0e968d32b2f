#include "store/records.h"

#include "base/text.h"

namespace velmora::store {

namespace {

Error FromJSON(const json::Json& j, NodeInfo& out) {
  return json::Reader(j, "node").String("name", out.Name).String("type", out.Type).Err();
}

// Reads a JSON array of records; a null counts as an empty list.
template <typename T>
Error ListFromJSON(const json::Json& j, std::vector<T>& out, std::string_view what) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return Error::New(fmt::format("json: {}: expected an array", what));
  for (const json::Json& item : j) {
    T v;
    if (Error e = FromJSON(item, v)) return e;
    out.push_back(std::move(v));
  }
  return {};
}

}  // namespace

std::string NodeList::AutoName() const {
  for (const NodeInfo& n : Nodes) {
    if (text::EqualFoldASCII(n.Type, "URLTest")) return n.Name;
  }
  return {};
}

bool NodeList::Has(std::string_view name) const {
  for (const NodeInfo& n : Nodes) {
    if (n.Name == name) return true;
  }
  return false;
}

json::Json ToJSON(const Credentials& v) {
  json::Json j = json::Json::object();
  j["auth_header"] = v.AuthHeader;
  j["subscribe_token"] = v.SubscribeToken;
  j["email"] = v.Email;
  j["saved_at"] = v.SavedAt;
  return j;
}

Error FromJSON(const json::Json& j, Credentials& out) {
  return json::Reader(j, "credentials")
      .String("auth_header", out.AuthHeader)
      .String("subscribe_token", out.SubscribeToken)
      .String("email", out.Email)
      .Int("saved_at", out.SavedAt)
      .Err();
}

json::Json ToJSON(const SubscriptionMeta& v) {
  json::Json j = json::Json::object();
  j["fetched_at"] = v.FetchedAt;
  j["source_url"] = v.SourceURL;
  j["update_interval_hours"] = v.UpdateIntervalHours;
  return j;
}

Error FromJSON(const json::Json& j, SubscriptionMeta& out) {
  return json::Reader(j, "subscription meta")
      .Int("fetched_at", out.FetchedAt)
      .String("source_url", out.SourceURL)
      .Int("update_interval_hours", out.UpdateIntervalHours)
      .Err();
}

json::Json ToJSON(const Settings& v) {
  json::Json j = json::Json::object();
  json::PutOmitEmpty(j, "mode", v.Mode);
  json::PutOmitEmpty(j, "node", v.Node);
  json::PutOmitEmpty(j, "remote_dns", v.RemoteDNS);
  json::PutOmitEmpty(j, "routing", v.Routing);
  return j;
}

Error FromJSON(const json::Json& j, Settings& out) {
  return json::Reader(j, "settings")
      .String("mode", out.Mode)
      .String("node", out.Node)
      .Bool("remote_dns", out.RemoteDNS)
      .String("routing", out.Routing)
      .Err();
}

json::Json ToJSON(const PendingOrder& v) {
  json::Json j = json::Json::object();
  j["trade_no"] = v.TradeNo;
  j["plan_name"] = v.PlanName;
  j["cycle"] = v.Cycle;
  j["price_cents"] = v.PriceCents;
  j["method_id"] = v.MethodID;
  j["created_at"] = v.CreatedAt;
  return j;
}

Error FromJSON(const json::Json& j, PendingOrder& out) {
  return json::Reader(j, "pending order")
      .String("trade_no", out.TradeNo)
      .String("plan_name", out.PlanName)
      .String("cycle", out.Cycle)
      .Int("price_cents", out.PriceCents)
      .Int("method_id", out.MethodID)
      .Int("created_at", out.CreatedAt)
      .Err();
}

json::Json ToJSON(const TrafficRecord& v) {
  json::Json j = json::Json::object();
  j["at"] = v.At;
  j["up"] = v.Up;
  j["down"] = v.Down;
  j["billed"] = v.Billed;
  return j;
}

Error FromJSON(const json::Json& j, TrafficRecord& out) {
  return json::Reader(j, "traffic record")
      .Int("at", out.At)
      .Int("up", out.Up)
      .Int("down", out.Down)
      .Int("billed", out.Billed)
      .Err();
}

json::Json ToJSON(const std::vector<TrafficRecord>& v) {
  json::Json j = json::Json::array();
  for (const TrafficRecord& r : v) j.push_back(ToJSON(r));
  return j;
}

Error FromJSON(const json::Json& j, std::vector<TrafficRecord>& out) {
  return ListFromJSON(j, out, "traffic history");
}

json::Json ToJSON(const NodeList& v) {
  json::Json j = json::Json::object();
  j["group"] = v.Group;
  json::Json nodes = json::Json::array();
  for (const NodeInfo& n : v.Nodes) nodes.push_back(json::Json{{"name", n.Name}, {"type", n.Type}});
  j["nodes"] = std::move(nodes);
  return j;
}

Error FromJSON(const json::Json& j, NodeList& out) {
  json::Reader r(j, "node list");
  r.String("group", out.Group);
  if (Error e = r.Err()) return e;
  if (const json::Json* nodes = r.Field("nodes")) return ListFromJSON(*nodes, out.Nodes, "nodes");
  return {};
}

std::string SourceOrigin(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return {};
  }
  url = text::TrimSpace(url);
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(scheme[0])) return {};
  for (char c : scheme) {
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return {};
    port = after.empty() ? after : after.substr(1);
    if (close == 1) return {};
  } else {
    size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      port = authority.substr(pc + 1);
      if (pc == 0) return {};
    }
    if (authority.empty()) return {};
  }
  for (char c : port) {
    if (!digit(c)) return {};
  }
  for (char c : authority) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      return {};
    }
  }
  return text::ToLowerASCII(scheme) + "://" + std::string(authority);
}

}  // namespace velmora::store
