// The client of the service's web panel: the API under "/api/v1/" of one
// panel host, and the subscription download.
//
// Threading: a Client may be used from any number of threads at once. The
// HTTP client is shared and thread-safe, the clock offset has its own lock,
// and the process-wide user agent a read-write lock of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "panel/types.h"

namespace velmora::panel {

// Sets the user agent of every panel request and subscription download to
// brand ID + "/" + version + " (Linux)"; an empty version reads "unknown".
// The entry calls it once with the build's version.
void SetClientVersion(std::string_view version);
std::string CurrentUserAgent();

// The settings every panel client uses unless given its own HTTP client:
// bounded phases, connection reuse, and never a proxy, since the system proxy
// may point at our own core while connected.
http::ClientOptions DefaultHTTPOptions();
std::shared_ptr<const http::Client> DefaultHTTPClient();

// Form fields; a map so that keys go out in ascending byte order.
using Form = std::map<std::string, std::string>;

struct FetchedSubscription {
  std::string Config;  // the body, unchanged
  std::optional<SubscriptionUserInfo> UserInfo;
  int UpdateIntervalHours = 0;
};

class Client {
 public:
  static constexpr size_t kMaxAPIBody = 8 << 20;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::shared_ptr<const http::Client> http;  // null: DefaultHTTPClient()
    std::optional<log::Logger> logger;         // none: the process default
    WallClock now;                             // null: the system clock
  };

  // base_url: scheme and host, optionally a path; trailing "/" are dropped.
  explicit Client(std::string_view base_url, Options options = {});

  const std::string& BaseURL() const { return base_url_; }
  // The panel's idea of now: the local clock plus the offset learned from the
  // last usable Date header.
  std::chrono::system_clock::time_point Now() const;
  // Whether the host answers like a working panel; 8 s at most.
  bool Probe(const Context& ctx) const;

  // Account and sign-in.
  Result<AuthResult> Login(const Context& ctx, const std::string& email, const std::string& password) const;
  Result<AuthResult> Register(const Context& ctx, const std::string& email, const std::string& password,
                              const std::string& email_code, const std::string& invite_code) const;
  Error SendEmailVerify(const Context& ctx, const std::string& email) const;
  Error ForgetPassword(const Context& ctx, const std::string& email, const std::string& email_code,
                       const std::string& password) const;
  Result<panel::Account> Account(const Context& ctx, const std::string& auth) const;
  Result<panel::Subscription> Subscription(const Context& ctx, const std::string& auth) const;

  // Shop and orders.
  Result<std::vector<panel::Plan>> Plans(const Context& ctx, const std::string& auth) const;
  Result<panel::Plan> Plan(const Context& ctx, const std::string& auth, int64_t plan_id) const;
  Result<std::vector<PaymentMethod>> PaymentMethods(const Context& ctx, const std::string& auth) const;
  // The new order's trade number.
  Result<std::string> CreateOrder(const Context& ctx, const std::string& auth, int64_t plan_id,
                                  const BillingCycle& cycle, const std::string& coupon) const;
  // The payment page's URL, or "" when the order is already settled.
  Result<std::string> Checkout(const Context& ctx, const std::string& auth, const std::string& trade_no,
                               int64_t method_id) const;
  Result<std::vector<Order>> Orders(const Context& ctx, const std::string& auth) const;
  Error CancelOrder(const Context& ctx, const std::string& auth, const std::string& trade_no) const;
  Result<panel::OrderStatus> OrderStatus(const Context& ctx, const std::string& auth,
                                         const std::string& trade_no) const;

  // Gift cards.
  Result<GiftCardCheckResult> GiftCardCheck(const Context& ctx, const std::string& auth,
                                            const std::string& code) const;
  // The panel's message, or "兑换成功".
  Result<std::string> GiftCardRedeem(const Context& ctx, const std::string& auth, const std::string& code) const;

  // The published client version; nothing (logged) when unavailable.
  std::optional<panel::AppVersion> AppVersion(const Context& ctx, const std::string& token) const;

  // Downloads the subscription at url with "flag=meta". Does not learn the
  // clock from the answer.
  Result<FetchedSubscription> FetchSubscription(const Context& ctx, std::string_view url) const;

  // ---- the shared transport, exposed for tests and for the calls above ----

  // The request for "/api/v1/" + path with the headers in their fixed order.
  Result<http::Request> NewRequest(std::string_view method, std::string_view path, const std::string& auth,
                                   const Form* form) const;
  // Learns the clock offset from an HTTP Date header; ignores what it cannot parse.
  void ObserveClock(std::string_view date) const;

  // GET or POST and unwrap "data" as T (a wire record, a list of them,
  // int64_t, std::string or json::Json).
  template <typename T>
  Result<T> Get(const Context& ctx, std::string_view path, const std::string& auth) const;
  template <typename T>
  Result<T> Post(const Context& ctx, std::string_view path, const Form& form, const std::string& auth) const;
  // The body (at most 8 MiB) whatever the status.
  Result<std::string> PostRaw(const Context& ctx, std::string_view path, const Form& form,
                              const std::string& auth) const;

 private:
  // Sends the request and learns the clock from any answer. Keeps at most
  // read_limit body bytes.
  Result<http::Response> Do(const Context& ctx, const http::Request& req, size_t read_limit) const;
  // NewRequest and Do; a transport failure comes back wrapped.
  Result<std::pair<http::Request, http::Response>> Exchange(const Context& ctx, std::string_view method,
                                                            std::string_view path, const Form* form,
                                                            const std::string& auth,
                                                            size_t read_limit = kMaxAPIBody) const;
  std::chrono::system_clock::time_point LocalNow() const;

  std::string base_url_;
  std::shared_ptr<const http::Client> http_;
  log::Logger log_;
  WallClock now_;
  mutable std::mutex clock_mu_;
  mutable std::chrono::system_clock::duration clock_delta_{};  // guarded by clock_mu_
};

// How "data" becomes a payload of each type: an error when the value has the
// wrong shape (an integer field holding 1.5 or "1"). The wire records bring
// their own overloads (wire.h).
Error DecodePayload(const json::Json& data, int64_t& out);
Error DecodePayload(const json::Json& data, std::string& out);
Error DecodePayload(const json::Json& data, json::Json& out);
template <typename T>
Error DecodePayload(const json::Json& data, std::vector<T>& out) {
  if (!data.is_array()) return Error::New(fmt::format("json: cannot read {} as a list", data.type_name()));
  std::vector<T> items(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (Error e = DecodePayload(data[i], items[i])) return e;
  }
  out = std::move(items);
  return {};
}

// A transport failure as the user should read it.
Error WrapTransportError(const Error& err);

namespace detail {
// The envelope rules; decode is called with "data" when it is present and
// not null.
Error UnwrapWith(const http::Request& req, const http::Response& res,
                 const std::function<Error(const json::Json&)>& decode);
}  // namespace detail

// The payload of a response, or the failure the response stands for.
template <typename T>
Result<T> Unwrap(const http::Request& req, const http::Response& res) {
  T out{};
  if (Error e = detail::UnwrapWith(req, res, [&](const json::Json& data) { return DecodePayload(data, out); })) {
    return Fail(e);
  }
  return out;
}

template <typename T>
Result<T> Client::Get(const Context& ctx, std::string_view path, const std::string& auth) const {
  auto ex = Exchange(ctx, "GET", path, nullptr, auth);
  if (!ex) return Fail(ex.error());
  return Unwrap<T>(ex->first, ex->second);
}

template <typename T>
Result<T> Client::Post(const Context& ctx, std::string_view path, const Form& form, const std::string& auth) const {
  auto ex = Exchange(ctx, "POST", path, &form, auth);
  if (!ex) return Fail(ex.error());
  return Unwrap<T>(ex->first, ex->second);
}

}  // namespace velmora::panel
