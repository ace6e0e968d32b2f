/*
 * Exercises the panel Client's transport against a fake HTTPS server. It checks how the base URL
 * and path join, which headers a request carries and in what order, and how the JSON envelope
 * becomes a value or an APIError. It also checks how the clock follows the server's Date header,
 * what Probe counts as healthy, and how network failures map to user-facing messages. The fixture
 * pins the client's clock to kLocalNow and gives it an HTTP client that trusts the fake server's
 * CA, so tests can compare exact times over real TLS.
 */
#include "panel/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "panel/http_date.h"
#include "shell/buildinfo.h"
#include "support/fake_http_server.h"

namespace velmora::panel {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;

// A fixed local time, so every shift that Now() takes from a server Date header can be compared
// exactly.
const auto kLocalNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));

std::shared_ptr<const http::Client> TestHTTP() {
  http::ClientOptions o = DefaultHTTPOptions();
  // Trusting the fake server's certificate authority is what lets requests to its HTTPS URL
  // succeed.
  o.ca_file = FakeHttpServer::CAFile();
  return std::make_shared<http::Client>(o);
}

class PanelTransportTest : public ::testing::Test {
 protected:
  Client NewClient(std::string base) const {
    // No logger, and a clock that always reports kLocalNow, so any difference in Now() can only
    // come from a server's Date.
    return Client(base, {.http = http_, .logger = std::nullopt, .now = [] { return kLocalNow; }});
  }

  FakeHttpServer server_{FakeHttpServer::Scheme::kHttps};
  std::shared_ptr<const http::Client> http_ = TestHTTP();
  // Members initialise in declaration order, so server_ and http_ already exist when client_ is
  // built from them; declaring this one first would use them before they are constructed.
  Client client_ = NewClient(server_.BaseURL());
};

TEST_F(PanelTransportTest, SlashesAroundTheAPIPrefix) {
  struct Case {
    std::string base_suffix, path, want;
  } cases[] = {
      {"", "user/info", "/api/v1/user/info"},
      {"/", "/user/info", "/api/v1/user/info"},
      {"///", "//user/info", "/api/v1/user/info"},
      {"/panel/", "/user/info", "/panel/api/v1/user/info"},
  };
  // Extra slashes on both sides must collapse into one: base + "///" with "//user/info" still
  // gives /api/v1/user/info. A path already in the base, such as /panel, stays in front of the
  // prefix.
  for (const Case& c : cases) {
    // Cleared so that the single request of this case is the only record checked.
    server_.ClearRequests();
    Client client = NewClient(server_.BaseURL() + c.base_suffix);
    // The stored base URL never ends in a slash, whatever suffix it was given.
    EXPECT_EQ(client.BaseURL().back() == '/', false) << c.base_suffix;
    (void)client.Get<json::Json>(Background(), c.path, "");
    auto recs = server_.Requests();
    ASSERT_EQ(recs.size(), 1u) << c.base_suffix;
    EXPECT_EQ(recs[0].path, c.want) << c.base_suffix << " + " << c.path;
  }
}

TEST_F(PanelTransportTest, HeadersInTheirOrderAndOnlyWhenDue) {
  // Keys arrive out of order, and the values hold a non-ASCII character, a space and an ampersand.
  // The body must list the keys sorted, write the space as '+', '&' as %26 and 中 as its three
  // UTF-8 bytes %E4%B8%AD.
  Form form{{"z", "中"}, {"b", "x y"}, {"a", "1&2"}};
  struct Case {
    const Form* form;
    std::string auth;
    std::vector<std::string> want;
  } cases[] = {
      {&form, "tok", {"Content-Type", "Authorization", "User-Agent", "Accept"}},
      {&form, "", {"Content-Type", "User-Agent", "Accept"}},
      {nullptr, "Bearer x", {"Authorization", "User-Agent", "Accept"}},
      {nullptr, "", {"User-Agent", "Accept"}},
  };
  // Content-Type appears only with a form and Authorization only with a non-empty credential. The
  // order is always Content-Type, Authorization, User-Agent, Accept.
  for (const Case& c : cases) {
    // NewRequest only builds the request, so its headers can be read in order without sending
    // anything.
    auto req = client_.NewRequest("POST", "x", c.auth, c.form);
    ASSERT_TRUE(req);
    std::vector<std::string> names;
    for (const auto& [k, v] : req->headers) names.push_back(k);
    EXPECT_EQ(names, c.want) << c.auth;
    EXPECT_EQ(req->body, c.form ? "a=1%262&b=x+y&z=%E4%B8%AD" : "");
  }
}

TEST_F(PanelTransportTest, WhatReachesTheServer) {
  server_.On("POST", "/api/v1/form", Reply::Json(200, R"({"data":true})"));
  server_.On("POST", "/api/v1/bare", Reply::Json(200, R"({"data":true})"));
  // Surrounding whitespace is trimmed from the version, which gives "2.5.0" in the User-Agent
  // checked below.
  SetClientVersion("  2.5.0 \n");
  // The form arrives sorted as a=1&b=x+y, and the credential "tok 123" is sent as given, with no
  // scheme prefix added.
  ASSERT_TRUE(client_.Post<json::Json>(Background(), "form", {{"b", "x y"}, {"a", "1"}}, "tok 123"));
  auto bare = client_.NewRequest("POST", "bare", "", nullptr);
  ASSERT_TRUE(bare);
  // Sent straight through the HTTP client, so only the headers that NewRequest chose reach the
  // server.
  ASSERT_TRUE(http_->Do(Background(), *bare));

  auto with_form = server_.RequestsTo("/api/v1/form").at(0);
  EXPECT_EQ(with_form.body, "a=1&b=x+y");
  EXPECT_EQ(with_form.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(with_form.Header("Authorization"), "tok 123") << "sent exactly as stored";
  EXPECT_EQ(with_form.Header("User-Agent"), buildinfo::Brand().ID + "/2.5.0 (Linux)");
  EXPECT_EQ(with_form.Header("Accept"), "application/json");

  auto without = server_.RequestsTo("/api/v1/bare").at(0);
  EXPECT_FALSE(without.Header("Content-Type"));
  EXPECT_FALSE(without.Header("Authorization"));
  EXPECT_EQ(without.body, "");

  // A blank version falls back to "unknown" in the User-Agent.
  SetClientVersion(" ");
  EXPECT_EQ(CurrentUserAgent(), buildinfo::Brand().ID + "/unknown (Linux)");
}

TEST_F(PanelTransportTest, EnvelopeRules) {
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
    int64_t value;          // when ok
    std::string message;    // when not ok
    int code;
  } cases[] = {
      {"data", Reply::Json(200, R"({"status":"success","data":42,"extra":[1]})"), true, 42, "", 0},
      {"failure status but data", Reply::Json(200, R"({"status":"fail","message":"x","data":1})"), true, 1, "", 0},
      {"message on 422", Reply::Json(422, R"({"message":"邮箱格式不正确","errors":{"email":["x"]}})"), false, 0,
       "邮箱格式不正确", 422},
      {"error text on 500", Reply::Json(500, R"({"message":"","error":"服务器内部错误"})"), false, 0,
       "服务器内部错误", 500},
      {"empty envelope on 500", Reply::Json(500, "{}"), false, 0, "请求失败", 500},
      {"null data with message", Reply::Json(200, R"({"status":"fail","message":"令牌无效","data":null})"), false,
       0, "令牌无效", 200},
      {"no data", Reply::Json(200, R"({"status":"success"})"), false, 0, "响应缺少 data 字段", 200},
      {"fraction for an integer", Reply::Json(200, R"({"data":1.5})"), false, 0,
       "面板响应无法解析（HTTP 200，/api/v1/n）", 200},
      {"text for an integer", Reply::Json(200, R"({"data":"1"})"), false, 0,
       "面板响应无法解析（HTTP 200，/api/v1/n）", 200},
      {"html page", Reply::Html(502, "<html><body>Bad Gateway</body></html>"), false, 0,
       "面板响应无法解析（HTTP 502，/api/v1/n）", 502},
      {"gzip declared", Reply::Gzipped(200, R"({"data":7})"), true, 7, "", 0},
      {"gzip not declared", Reply::Gzipped(200, R"({"data":7})", "application/json", false), false, 0,
       "面板响应无法解析（HTTP 200，/api/v1/n）", 200},
      {"body with a BOM", Reply::Json(200, "\xEF\xBB\xBF{\"data\":3}"), true, 3, "", 0},
  };
  // Success depends only on a data field that decodes to the wanted type, whatever the status
  // says. A non-2xx reply takes its message from message, then error, then the generic 请求失败. A
  // body that cannot be decoded gives a message naming the HTTP status and path. Gzip is undone
  // only when the reply declares it, and a leading UTF-8 BOM is skipped.
  for (const Case& c : cases) {
    server_.On("GET", "/api/v1/n", c.reply);
    // Get<int64_t> is strict: 1.5 and the string "1" both fail rather than being converted.
    auto r = client_.Get<int64_t>(Background(), "n", "");
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.name;
      continue;
    }
    // Wrapping the error in another Errorf must not hide the APIError from AsError.
    const APIError* e = AsError(Errorf("app: {}", r.error()));
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Message, c.message) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    EXPECT_EQ(e->HTTPCode, c.code) << c.name;
    // Every failure's Detail carries the full request URL.
    EXPECT_NE(e->Detail.find("url=" + server_.URL("/api/v1/n")), std::string::npos) << c.name;
  }
}

TEST_F(PanelTransportTest, UndecodableDetailKeepsAnExcerpt) {
  // The body is 3 + 400 + 4 = 407 bytes of HTML, which no integer decode accepts.
  server_.On("GET", "/api/v1/n", Reply::Html(503, "<p>" + std::string(400, 'x') + "</p>"));
  auto r = client_.Get<int64_t>(Background(), "n", "");
  ASSERT_FALSE(r);
  const APIError* e = AsError(r.error());
  ASSERT_NE(e, nullptr);
  // enc= is empty because the reply declares no Content-Encoding.
  EXPECT_NE(e->Detail.find("ct=text/html; charset=utf-8 enc= len=407 err="), std::string::npos) << e->Detail;
  // The excerpt keeps the first 300 bytes, "<p>" plus 297 x's, and marks the cut with an ellipsis.
  EXPECT_NE(e->Detail.find("body=<p>" + std::string(297, 'x') + "…"), std::string::npos) << e->Detail;
}

TEST_F(PanelTransportTest, BodyOverTheLimitIsCut) {
  // About 9 MiB of JSON. Reading stops at 8 MiB (8388608 bytes), so the string never closes and
  // the decode fails.
  std::string big = R"({"data":")" + std::string(9 << 20, 'a') + R"("})";
  server_.On("GET", "/api/v1/big", Reply::Json(200, big));
  auto r = client_.Get<std::string>(Background(), "big", "");
  ASSERT_FALSE(r);
  const APIError* e = AsError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "面板响应无法解析（HTTP 200，/api/v1/big）");
  EXPECT_NE(e->Detail.find("len=8388608 "), std::string::npos);
}

// Now() is the fixed local time plus the offset taken from the most recent readable Date header.
TEST_F(PanelTransportTest, ClockFollowsTheServersDate) {
  EXPECT_EQ(client_.Now(), kLocalNow);
  server_.On("GET", "/api/v1/ahead", Reply::Json(401, "{}").WithDate(testing::HttpDate(kLocalNow + 90s)));
  server_.On("GET", "/api/v1/garbled", Reply::Json(200, R"({"data":1})").WithDate("yesterday-ish"));
  server_.On("GET", "/api/v1/behind", Reply::Json(200, R"({"data":1})").WithDate(testing::HttpDateAsctime(kLocalNow - 5s)));

  (void)client_.Get<int64_t>(Background(), "ahead", "");
  EXPECT_EQ(client_.Now(), kLocalNow + 90s) << "any status counts";
  (void)client_.Get<int64_t>(Background(), "garbled", "");
  EXPECT_EQ(client_.Now(), kLocalNow + 90s) << "an unreadable date changes nothing";
  (void)client_.Get<int64_t>(Background(), "behind", "");
  // The new offset replaces the old one rather than adding to it: after +90s, a date 5s behind
  // gives kLocalNow - 5s, here sent in the asctime form.
  EXPECT_EQ(client_.Now(), kLocalNow - 5s);
}

TEST_F(PanelTransportTest, Probe) {
  struct Case {
    std::string name;
    Reply reply;
    bool healthy;
  } cases[] = {
      {"object", Reply::Json(200, R"({"data":{"app_name":"x"}})"), true},
      {"empty text", Reply::Json(200, R"({"data":""})"), true},
      {"null", Reply::Json(200, R"({"data":null})"), false},
      {"missing", Reply::Json(200, R"({"message":"ok"})"), false},
      {"server error", Reply::Json(500, R"({"data":{}})"), false},
      {"html", Reply::Html(200, "<html></html>"), false},
      {"over a mebibyte", Reply::Json(200, R"({"data":")" + std::string(1 << 20, 'a') + R"("})"), false},
  };
  // Probe is healthy only for a 2xx JSON reply whose data is present and not null. An empty string
  // counts, while a body just over 1 MiB does not.
  for (const Case& c : cases) {
    server_.On("GET", "/api/v1/guest/comm/config", c.reply);
    EXPECT_EQ(client_.Probe(Background()), c.healthy) << c.name;
  }
  auto recs = server_.RequestsTo("/api/v1/guest/comm/config");
  ASSERT_FALSE(recs.empty());
  // Probe sends no credentials.
  EXPECT_FALSE(recs[0].Header("Authorization"));
  std::string url = server_.BaseURL();
  server_.Stop();
  // With the server stopped, Probe reports false rather than raising an error.
  EXPECT_FALSE(NewClient(url).Probe(Background()));
}

// An empty Error on success lets the later ASSERT_TRUE catch a request that unexpectedly
// succeeded.
Error FailureOf(const Result<json::Json>& r) { return r ? Error() : r.error(); }

TEST_F(PanelTransportTest, TransportFailures) {
  server_.On("GET", "/api/v1/hang", Reply::Hang());

  // Cancelled by the caller while the server holds the request.
  auto [cancel_ctx, cancel] = WithCancel(Background());
  // Runs on another thread, since Get blocks while the server holds the request.
  auto pending = std::async(std::launch::async, [&, ctx = cancel_ctx] {
    return client_.Get<json::Json>(ctx, "hang", "");
  });
  // Waiting until the server has the request makes this a cancellation in flight, not one before
  // sending.
  ASSERT_TRUE(server_.WaitForRequests(1));
  cancel();
  Error canceled = FailureOf(pending.get());

  // The caller's deadline passes while the server holds the request.
  auto [deadline_ctx, stop] = WithTimeout(Background(), 300ms);
  Error deadline = FailureOf(client_.Get<json::Json>(deadline_ctx, "hang", ""));
  stop();

  // The .invalid top-level domain never resolves, so this is a DNS failure.
  Error dns = FailureOf(NewClient("http://no-such-panel.invalid").Get<json::Json>(Background(), "x", ""));

  FakeHttpServer gone;
  std::string gone_url = gone.BaseURL();
  // Stopping the server right after learning its address leaves a port that refuses connections.
  gone.Stop();
  Error refused = FailureOf(NewClient(gone_url).Get<json::Json>(Background(), "x", ""));

  struct Case {
    std::string name;
    Error err;
    std::string message;
  } cases[] = {
      {"cancel", canceled, "请求已取消"},
      {"deadline", deadline, "连接超时，请检查网络后重试"},
      {"dns", dns, "域名解析失败，服务器可能已更换地址"},
      {"refused", refused, "网络连接失败，请检查网络后重试"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    const APIError* e = AsError(c.err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Message, c.message) << c.name;
    // Failures that happen before any status arrives report HTTP code 0.
    EXPECT_EQ(e->HTTPCode, 0) << c.name;
    EXPECT_FALSE(e->Detail.empty()) << c.name;
  }
  // A cancellation stays recognisable as kErrCanceled, not only by its message.
  EXPECT_TRUE(Is(canceled, kErrCanceled));
  server_.ReleaseHangs();
}

TEST_F(PanelTransportTest, BodyCutShortIsAReadFailureWithTheStatus) {
  Reply cut = Reply::Json(200, R"({"status":"success","data":{"email":"a@b.c"}})");
  // The reply is cut short, but status 200 has already arrived. The failure is therefore a read
  // error that keeps that status, with the URL kept in Detail and out of the user's message.
  cut.drop_after = 5;
  server_.On("GET", "/api/v1/user/info", cut);
  Error err = FailureOf(client_.Get<json::Json>(Background(), "user/info", "token"));
  const APIError* e = AsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Message.starts_with("读取响应失败: ")) << e->Message;
  EXPECT_EQ(e->Message.find("http"), std::string::npos) << "no URL in the user's text: " << e->Message;
  EXPECT_EQ(e->HTTPCode, 200);
  EXPECT_EQ(e->Detail, "url=" + server_.URL("/api/v1/user/info"));
}

TEST_F(PanelTransportTest, UnparsableBaseURL) {
  // The port is not numeric, so the joined URL fails to parse; the message quotes it in full and
  // the code is 0.
  Client client = NewClient("http://host:port");
  auto r = client.Get<json::Json>(Background(), "user/info", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "接口地址无法解析: http://host:port/api/v1/user/info");
  EXPECT_EQ(AsError(r.error())->HTTPCode, 0);
}

// A proxy named by the environment is never used: the system proxy may point
// at our own core.
TEST_F(PanelTransportTest, EnvironmentProxyIsIgnored) {
  // plain serves the http case through a default-built client, while server_ serves the https case
  // through client_.
  FakeHttpServer plain;
  plain.On("GET", "/api/v1/guest/comm/config", Reply::Json(200, R"({"data":{}})"));
  server_.On("GET", "/api/v1/guest/comm/config", Reply::Json(200, R"({"data":{}})"));
  FakeHttpServer dead;
  std::string dead_proxy = dead.BaseURL();
  dead.Stop();
  // Every proxy variable points at a stopped server, so any request routed through a proxy would
  // fail.
  const char* vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* v : vars) setenv(v, dead_proxy.c_str(), 1);
  bool over_https = client_.Probe(Background());
  Client default_client(plain.BaseURL());
  bool over_http = default_client.Probe(Background());
  // Unset before the checks so the variables do not carry over into later tests.
  for (const char* v : vars) unsetenv(v);
  EXPECT_TRUE(over_https);
  EXPECT_TRUE(over_http);
  // Exactly one request at plain shows that the default client reached it directly.
  EXPECT_EQ(plain.Requests().size(), 1u);
}

}  // namespace
}  // namespace velmora::panel
