// An in-process HTTP or HTTPS server on loopback for tests that need a real
// peer over real sockets: the panel, endpoint documents, subscription and
// IP-lookup services, and anything else a client under test talks to.
//
//   testing::FakeHttpServer server(testing::FakeHttpServer::Scheme::kHttps);
//   server.On("GET", "/api/v1/user/info", testing::Reply::Json(200, R"({"data":{}})"));
//   http::Client client({.ca_file = testing::FakeHttpServer::CAFile()});
//   ... client.Do(ctx, {.url = server.URL("/api/v1/user/info")}) ...
//   EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "tok");
//
// Answers are scripted per method and path (the path without its query):
// one fixed reply, a sequence (the last one repeats), or a function of the
// request. An unscripted path gets the default reply, 404 with an empty body.
// Besides ordinary answers a Reply can hang until released, drop the
// connection part-way through the body, stream a huge body without holding it
// in memory, and carry any header, including a Date of the test's choosing
// (see HttpDate) and a gzip-encoded body (see Gzip).
//
// HTTPS uses a throw-away certificate authority made once per process; its
// PEM file (CAFile) is what a client under test trusts. The server
// certificate names 127.0.0.1 and localhost.
//
// Bodies are always sent with a Content-Length and never re-compressed, so a
// test sees exactly the bytes and headers it scripted.
//
// Threading: every method may be called from any thread, also while requests
// are being served. Handlers run on the server's worker threads. Destroy the
// clients under test before the server, or the server waits for their idle
// keep-alive connections (at most one second) when it stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;    // percent-decoded, without the query
  std::string target;  // the request target exactly as sent ("/a%20b?x=1")
  std::string query;   // the raw query after "?", empty without one
  // Header names as sent; grouped by name (the server library does not keep
  // the order of different names), repeated names in order of arrival.
  HeaderList headers;
  std::string body;
  bool tls = false;

  // The first value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // Decoded query parameters, in order, repeated keys kept.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
  // Decoded application/x-www-form-urlencoded body fields, in order.
  std::vector<std::pair<std::string, std::string>> FormFields() const;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  HeaderList headers;

  // Hold the request without answering until ReleaseHangs() or Stop(); then
  // answer as scripted. For cancellation and time-out tests.
  bool hang = false;
  // Send the headers and this many bytes of the body, then close the
  // connection: the peer sees a response cut short.
  std::optional<size_t> drop_after;
  // When set, the body is this many copies of `fill` (body is ignored),
  // produced while sending.
  std::optional<size_t> huge_size;
  char fill = 'x';

  static Reply Json(int status, std::string json_text);
  static Reply Text(int status, std::string text, std::string content_type = "text/plain; charset=utf-8");
  static Reply Html(int status, std::string html);
  // A body of `size` bytes, all `fill`.
  static Reply Huge(size_t size, char fill = 'x', int status = 200);
  // `plain` gzip-compressed. With declare_encoding the reply says
  // "Content-Encoding: gzip"; without, the client gets compressed bytes that
  // nothing told it about.
  static Reply Gzipped(int status, std::string_view plain, std::string content_type = "application/json",
                       bool declare_encoding = true);
  static Reply Hang();

  Reply& WithHeader(std::string name, std::string value) &;
  Reply&& WithHeader(std::string name, std::string value) &&;
  Reply& WithDate(std::string date) & { return WithHeader("Date", std::move(date)); }
  Reply&& WithDate(std::string date) && { return std::move(WithHeader("Date", std::move(date))); }
};

// gzip (RFC 1952) of the bytes.
std::string Gzip(std::string_view plain);
// The preferred HTTP date form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when);
// The same moment in the two obsolete forms HTTP still accepts:
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::string HttpDateRFC850(std::chrono::system_clock::time_point when);
std::string HttpDateAsctime(std::chrono::system_clock::time_point when);

class FakeHttpServer {
 public:
  enum class Scheme { kHttp, kHttps };
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on 127.0.0.1 on a free port at once.
  explicit FakeHttpServer(Scheme scheme = Scheme::kHttp);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing "/".
  std::string BaseURL() const;
  // BaseURL() + path_and_query.
  std::string URL(std::string_view path_and_query) const;

  // The PEM file of the test certificate authority (created on first use,
  // removed at process exit).
  static const std::string& CAFile();

  // Scripting; a later call for the same method and path replaces the
  // earlier one. Method "*" matches every method.
  void On(std::string method, std::string path, Reply reply);
  void OnSequence(std::string method, std::string path, std::vector<Reply> replies);
  void OnRequest(std::string method, std::string path, Handler handler);
  void SetDefault(Reply reply);

  // Every request received so far, in order of arrival (recorded when it
  // arrives, before it is answered).
  std::vector<RecordedRequest> Requests() const;
  // Those with this path.
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  void ClearRequests();
  // Blocks until at least `count` requests have arrived or `limit` passes;
  // true when they have. Use it to act while a hanging request is held.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Lets every held request (and every later hanging one) answer.
  void ReleaseHangs();
  // Stops listening and waits for the workers; later connections are
  // refused. Called by the destructor.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
