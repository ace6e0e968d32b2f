/*
 * Exercises the fake server end to end through the real HTTP client. The date test checks the
 * three formats for one fixed moment. The other tests run once per scheme through the fixture
 * parameter, each with a fresh server and a client that trusts the test CA. They cover scripted
 * sequences, request recording, the default reply, body variants, a held hanging request and
 * refusal after Stop.
 */
#include "support/fake_http_server.h"

#include <gtest/gtest.h>

#include <future>

#include "base/http.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

TEST(HttpDateTest, FormsOfOneMoment) {
  // 784111777 s after the epoch is 9075 days and 31777 s, which the assertions pin to Sunday,
  // 1994-11-06 at 08:49:37.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  EXPECT_EQ(HttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDateRFC850(t), "Sunday, 06-Nov-94 08:49:37 GMT");
  EXPECT_EQ(HttpDateAsctime(t), "Sun Nov  6 08:49:37 1994");
}

class FakeHttpServerTest : public ::testing::TestWithParam<FakeHttpServer::Scheme> {
 protected:
  FakeHttpServer server_{GetParam()};
  // Built with the CA file for both schemes; the plain HTTP runs simply never need it.
  http::Client client_{{.ca_file = FakeHttpServer::CAFile()}};
};

TEST_P(FakeHttpServerTest, ScriptsRepliesAndRecordsRequests) {
  // Scripted with the decoded path while the request sends %20. With two replies, the third
  // request reuses the 503.
  server_.OnSequence("POST", "/a b", {Reply::Json(201, R"({"n":1})").WithHeader("X-One", "1"), Reply::Text(503, "x")});
  http::Request req{.method = "POST",
                    .url = server_.URL("/a%20b?k=v+w&k=2"),
                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Test", "yes"}},
                    .body = "b=2&a=%E4%B8%AD+x"};

  // Three calls in a row step the sequence cursor through indices 0, 1 and then 1 again.
  auto first = client_.Do(Background(), req);
  auto second = client_.Do(Background(), req);
  auto third = client_.Do(Background(), req);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->body, R"({"n":1})");
  EXPECT_EQ(first->Header("X-One"), "1");
  EXPECT_EQ(second->status, 503);
  EXPECT_EQ(third->status, 503) << "the last reply repeats";

  auto recs = server_.RequestsTo("/a b");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].target, "/a%20b?k=v+w&k=2");
  EXPECT_EQ(recs[0].query, "k=v+w&k=2");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // '+' decodes to a space in the query, and the percent-encoded UTF-8 bytes in the body decode
  // back to the character.
  EXPECT_EQ(recs[0].QueryParams(), (Pairs{{"k", "v w"}, {"k", "2"}}));
  EXPECT_EQ(recs[0].FormFields(), (Pairs{{"b", "2"}, {"a", "中 x"}}));
  EXPECT_EQ(recs[0].Header("x-test"), "yes");
  // Connection entries added by the library are filtered out of the recorded headers.
  EXPECT_FALSE(recs[0].Header("REMOTE_ADDR"));
  EXPECT_EQ(recs[0].tls, GetParam() == FakeHttpServer::Scheme::kHttps);
}

TEST_P(FakeHttpServerTest, UnscriptedPathGetsDefault) {
  auto res = client_.Do(Background(), {.url = server_.URL("/nothing")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  server_.SetDefault(Reply::Html(500, "<html>oops</html>"));
  res = client_.Do(Background(), {.url = server_.URL("/nothing")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_P(FakeHttpServerTest, BodyShapes) {
  // 3 << 20 is 3145728 bytes, which takes many 64 KiB provider chunks.
  server_.On("GET", "/huge", Reply::Huge(3 << 20, 'z'));
  server_.On("GET", "/gz", Reply::Gzipped(200, "plain text"));
  server_.On("GET", "/gz-undeclared", Reply::Gzipped(200, "plain text", "application/json", false));
  Reply cut = Reply::Text(200, std::string(1000, 'c'));
  cut.drop_after = 10;
  server_.On("GET", "/cut", cut);
  server_.On("*", "/dated", Reply::Json(200, "{}").WithDate("whenever"));

  auto huge = client_.Do(Background(), {.url = server_.URL("/huge")});
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->body, std::string(3 << 20, 'z'));

  auto gz = client_.Do(Background(), {.url = server_.URL("/gz")});
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->body, "plain text");
  auto raw = client_.Do(Background(), {.url = server_.URL("/gz-undeclared")});
  ASSERT_TRUE(raw);
  // Without a Content-Encoding header, the client is expected to hand back the compressed bytes
  // unchanged.
  EXPECT_EQ(raw->body, Gzip("plain text"));

  auto dropped = client_.Do(Background(), {.url = server_.URL("/cut")});
  ASSERT_FALSE(dropped);
  // The connection closes after 10 of the 1000 bytes, so the call fails.
  EXPECT_EQ(http::Classify(dropped.error()), http::Failure::Other);

  // Scripted with method "*", so a POST matches as well.
  auto dated = client_.Do(Background(), {.method = "POST", .url = server_.URL("/dated")});
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->Header("Date"), "whenever");
}

TEST_P(FakeHttpServerTest, HangHoldsUntilReleased) {
  server_.On("GET", "/slow", Reply::Hang());
  // Runs on another thread because the call blocks until the hang is released.
  auto pending = std::async(std::launch::async, [&] { return client_.Do(Background(), {.url = server_.URL("/slow")}); });
  // Waiting for the arrival first proves the request is held, not answered before the release.
  ASSERT_TRUE(server_.WaitForRequests(1));
  server_.ReleaseHangs();
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_P(FakeHttpServerTest, StoppedServerRefuses) {
  // The URL still names the old port after Stop, and nothing listens there any more.
  std::string url = server_.URL("/");
  server_.Stop();
  auto res = client_.Do(Background(), {.url = url});
  ASSERT_FALSE(res);
  EXPECT_EQ(http::Classify(res.error()), http::Failure::Other);
}

// Names the instances Http and Https in the test output.
INSTANTIATE_TEST_SUITE_P(Schemes, FakeHttpServerTest,
                         ::testing::Values(FakeHttpServer::Scheme::kHttp, FakeHttpServer::Scheme::kHttps),
                         [](const auto& info) {
                           return info.param == FakeHttpServer::Scheme::kHttps ? std::string("Https")
                                                                               : std::string("Http");
                         });

}  // namespace
}  // namespace velmora::testing
