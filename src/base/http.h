// The one HTTP client of the program, over libcurl.
//
// A Client holds settings and a connection cache; Do() may be called from any
// number of threads at once. Environment proxy variables are never used: a
// request goes through exactly the proxy its client names, or through none.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, compared without regard to case.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order
  std::string body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The server had more body than the request's limit; body holds the limit.
  bool truncated = false;
  std::optional<std::string> Header(std::string_view name) const { return HeaderValue(headers, name); }
};

struct ClientOptions {
  using ms = std::chrono::milliseconds;
  ms connect_timeout{0};          // name resolution + TCP connect; 0 = none
  ms tls_handshake_timeout{0};    // added to the connect phase; 0 = none
  ms response_header_timeout{0};  // from the request sent to the status line; 0 = none
  ms total_timeout{0};            // whole exchange; 0 = none
  bool keep_alive = true;         // reuse connections between requests
  ms tcp_keepalive{0};            // TCP keep-alive probe interval; 0 = off
  bool follow_redirects = true;   // at most 10
  // Accept gzip and inflate it, as browsers do.
  bool decompress = true;
  // "http://127.0.0.1:7890" and the like; empty = connect directly.
  std::string proxy;
  // Extra trusted certificates (PEM file); empty = the system's store.
  std::string ca_file;
};

struct DoOptions {
  // At most this many body bytes are kept; more sets Response::truncated.
  size_t max_body = 64ull << 20;
};

// What kind of transport failure an error is (or wraps).
enum class Failure { None, Canceled, Deadline, Timeout, DNS, Other };

// The sentinels Classify looks for; every transport error wraps one of them.
inline const Error kErrTimeout = Error::New("http: time-out");
inline const Error kErrDNS = Error::New("http: name resolution failed");
inline const Error kErrTransport = Error::New("http: transport failure");

Failure Classify(const Error& err);

// Carried by a transport error that struck after the status line arrived
// (a body cut short, say), so callers can still report the status.
struct ReceivedStatus {
  int status = 0;
  std::string reason;  // what went wrong, without the request's URL
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request; any HTTP status is a response, not an error. The
  // transfer is aborted as soon as ctx is done.
  Result<Response> Do(const Context& ctx, const Request& req, DoOptions opts = {}) const;
  const ClientOptions& options() const { return options_; }

 private:
  struct Impl;
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// The HTTP library's own generic identification ("libcurl/7.88.1"), for
// requests that must not tell who is asking.
std::string LibraryUserAgent();

// Percent-encoding for query strings and forms: blanks become "+".
std::string QueryEscape(std::string_view s);
// Percent-encodes every byte except ASCII letters, digits and those in keep.
std::string PercentEscape(std::string_view s, std::string_view keep);
// One path segment: only the unreserved characters stay as they are.
inline std::string PathEscape(std::string_view s) { return PercentEscape(s, "-._~"); }
std::string QueryUnescape(std::string_view s, bool* ok = nullptr);

}  // namespace velmora::http
