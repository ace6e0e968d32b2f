/*
 * Tests FetchSubscription against a fake HTTPS server. They cover the rewritten query, the headers
 * sent and read back, the 32 MiB cut and the error messages and codes for each kind of failure.
 * The client's own base URL is an unresolvable panel address, since only the subscription URL is
 * contacted.
 */
#include <gtest/gtest.h>

#include "panel/client.h"
#include "support/fake_http_server.h"

namespace velmora::panel {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;

const auto kLocalNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));

class FetchSubscriptionTest : public ::testing::Test {
 protected:
  FakeHttpServer server_{FakeHttpServer::Scheme::kHttps};
  // The panel base URL is never contacted by these tests, and the clock is pinned so that any
  // change to Now() would show.
  Client client_{"https://panel.invalid", {.http = MakeHTTP(), .logger = std::nullopt, .now = [] { return kLocalNow; }}};

  static std::shared_ptr<const http::Client> MakeHTTP() {
    http::ClientOptions o = DefaultHTTPOptions();
    o.ca_file = FakeHttpServer::CAFile();
    return std::make_shared<http::Client>(o);
  }
};

TEST_F(FetchSubscriptionTest, DownloadsWithFlagMetaAndReadsTheHeaders) {
  std::string yaml = "\nproxies:\n  - name: a\n";
  server_.On("GET", "/sub", Reply::Text(200, yaml, "text/yaml")
                                .WithHeader("subscription-userinfo", "upload=1; download=2; total=10; expire=0")
                                .WithHeader("profile-update-interval", " 24 ")
                                .WithDate(testing::HttpDate(kLocalNow + 1h)));
  // Both flag values are dropped and flag=meta is added; the encoded slash in token survives, and
  // the keys come back sorted.
  auto got = client_.FetchSubscription(Background(), server_.URL("/sub?token=a%2Fb&flag=clash&flag=x&z=1"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Config, yaml) << "returned unchanged";
  EXPECT_EQ(got->UpdateIntervalHours, 24);
  ASSERT_TRUE(got->UserInfo);
  EXPECT_EQ(got->UserInfo->UploadBytes, 1);
  EXPECT_EQ(got->UserInfo->DownloadBytes, 2);
  EXPECT_EQ(got->UserInfo->TotalBytes, 10);
  // expire=0 means no expiry date.
  EXPECT_FALSE(got->UserInfo->ExpireAt);
  // The reply's Date is an hour ahead, yet the panel clock must not move.
  EXPECT_EQ(client_.Now(), kLocalNow) << "the subscription server's clock is not the panel's";

  auto rec = server_.Requests().at(0);
  EXPECT_EQ(rec.query, "flag=meta&token=a%2Fb&z=1");
  EXPECT_EQ(rec.Header("User-Agent"), CurrentUserAgent());
  EXPECT_FALSE(rec.Header("Authorization"));
  // Neither the panel credential nor Accept is sent to the subscription server.
  EXPECT_FALSE(rec.Header("Accept"));
}

TEST_F(FetchSubscriptionTest, IntervalAndMissingHeaders) {
  // "12h" is not a whole integer, so the interval stays 0. With no subscription-userinfo header
  // there is no UserInfo, and a URL without a query gets just flag=meta.
  server_.On("GET", "/sub", Reply::Text(200, "proxies: []").WithHeader("profile-update-interval", "12h"));
  auto got = client_.FetchSubscription(Background(), server_.URL("/sub"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UpdateIntervalHours, 0);
  EXPECT_FALSE(got->UserInfo);
  EXPECT_EQ(server_.Requests().at(0).query, "flag=meta");
}

TEST_F(FetchSubscriptionTest, Failures) {
  // A body of blank lines and spaces still counts as empty.
  server_.On("GET", "/blank", Reply::Text(200, "\n  \n\n"));
  server_.On("GET", "/denied", Reply::Text(403, "forbidden"));
  struct Case {
    std::string name, url, message;
    int code;
  } cases[] = {
      {"blank body", server_.URL("/blank"), "订阅内容为空", 200},
      {"refused", server_.URL("/denied"), "拉取订阅失败: HTTP 403", 403},
      {"no scheme", "sub.example.com/api?token=x", "订阅地址无法解析: sub.example.com/api?token=x", 0},
      {"no host", "https:///path", "订阅地址无法解析: https:///path", 0},
      {"control byte", "https://a.example/\n", "订阅地址无法解析: https://a.example/\n", 0},
      {"unresolvable", "https://no-such-sub.invalid/x", "域名解析失败，服务器可能已更换地址", 0},
  };
  // URLs that fail to parse, lack a scheme or lack a host all report code 0 with the URL quoted.
  // An unresolvable host gets the DNS message, also with code 0.
  for (const Case& c : cases) {
    auto got = client_.FetchSubscription(Background(), c.url);
    ASSERT_FALSE(got) << c.name;
    const APIError* e = AsError(got.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Message, c.message) << c.name;
    EXPECT_EQ(e->HTTPCode, c.code) << c.name;
  }
}

TEST_F(FetchSubscriptionTest, BodyCutShortIsAReadFailure) {
  Reply cut = Reply::Text(200, "proxies:\n  - {name: a}\n");
  // The reply is cut short after its status arrived, so the error keeps HTTP code 200.
  cut.drop_after = 4;
  server_.On("GET", "/cut", cut);
  auto got = client_.FetchSubscription(Background(), server_.URL("/cut"));
  ASSERT_FALSE(got);
  const APIError* e = AsError(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Message.starts_with("读取订阅内容失败: ")) << e->Message;
  EXPECT_EQ(e->HTTPCode, 200);
}

TEST_F(FetchSubscriptionTest, CutAt32MiB) {
  // 100 bytes over the 32 MiB cap; the fetch still succeeds with the body cut to exactly 32 MiB.
  server_.On("GET", "/huge", Reply::Huge((32 << 20) + 100, 'y'));
  auto got = client_.FetchSubscription(Background(), server_.URL("/huge"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Config.size(), size_t{32} << 20);
}

}  // namespace
}  // namespace velmora::panel
