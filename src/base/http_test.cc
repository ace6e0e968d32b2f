/*
 * Exercises Client against a real loopback httplib server started fresh for each test, covering
 * headers, bodies, the body limit, gzip, proxy variables and how transport failures are
 * classified, plus the query escaping helpers. Each TEST_F sends requests through Client::Do to
 * routes registered in SetUp, then checks what the server saw (echoed back in response headers)
 * and what the client returned. The server runs listen_after_bind on its own thread; TearDown sets
 * stopping_ before stopping it so that a handler parked in /hang can return and the join can
 * finish.
 */
#include "base/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace velmora::http {
namespace {

using namespace std::chrono_literals;

// A loopback server on a free port, stopped with the fixture.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server copies the request's User-Agent and whether an Accept header was present into
    // response headers, so a test can see exactly what the client sent.
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
      res.set_header("X-Seen-Accept", req.has_header("Accept") ? "yes" : "no");
      res.set_content("hi there", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      // "-" marks a request that carried no Content-Type at all, so it can be told apart from one
      // that carried an empty value.
      res.set_header("X-Content-Type", req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "-");
      res.set_content(req.body, "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    server_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Promises more than it sends, then the connection ends.
      res.set_content_provider(100000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        sink.write("only a little", 13);
        return true;
      });
    });
    server_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      while (!stopping_) std::this_thread::sleep_for(5ms);
      res.set_content("late", "text/plain");
    });
    server_.Get("/gzip", [](const httplib::Request& req, httplib::Response& res) {
      std::string plain(5000, 'z');
      // Compresses only when the client says it accepts gzip, so a plain 5000-byte body would also
      // come back when decompression is off.
      if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) {
        res.set_content(plain, "text/plain");
        return;
      }
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip(plain), "text/plain");
    });
    // Binding to any port before listen starts gives the port number at once and lets tests run in
    // parallel without clashes.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // stopping_ must be set before stop so that a handler still looping in /hang returns;
    // otherwise that handler never finishes and the join can hang.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  static std::string Gzip(const std::string& in) {
    z_stream zs{};
    // windowBits 16 + 15 asks zlib for a gzip wrapper with the largest window, matching what a
    // Content-Encoding of gzip means.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    // compressBound covers the deflate data; the extra 32 bytes leave room for the gzip header and
    // trailer.
    std::string out(compressBound(in.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // total_out is the number of compressed bytes written, so the buffer is trimmed to the real
    // stream.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }

  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

TEST_F(HttpTest, SendsOnlyTheCallersHeaders) {
  Client client;
  // Only a User-Agent is given, and the test then checks that no Accept header was added on the
  // way.
  auto res = client.Do(Background(), {.url = Url("/hello"), .headers = {{"User-Agent", "Velmora/1.0 (Linux)"}}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hi there");
  // The lower-case name still finds X-Seen-Agent, since header lookup ignores case.
  EXPECT_EQ(res->Header("x-seen-agent"), "Velmora/1.0 (Linux)");
  EXPECT_EQ(res->Header("X-Seen-Accept"), "no");
}

TEST_F(HttpTest, PostWithoutContentTypeStaysWithout) {
  Client client;
  // A POST with a body but no Content-Type header must reach the server without one; the echo
  // returns 201 and the body unchanged.
  auto res = client.Do(Background(), {.method = "POST", .url = Url("/echo"), .body = "a=1&b=x+y"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "a=1&b=x+y");
  EXPECT_EQ(res->Header("X-Content-Type"), "-");

  auto form = client.Do(Background(), {.method = "POST",
                                       .url = Url("/echo"),
                                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                       .body = "a=1"});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->Header("X-Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpTest, BodyBeyondTheLimitIsCutAndFlagged) {
  Client client;
  // The 1 MiB body against a 1000-byte limit: the call still succeeds, keeping exactly 1000 bytes
  // with truncated set.
  auto res = client.Do(Background(), {.url = Url("/big")}, {.max_body = 1000});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->truncated);
  EXPECT_EQ(res->body.size(), 1000u);

  // A limit equal to the body size, 1 << 20 bytes, keeps everything and leaves truncated false.
  auto whole = client.Do(Background(), {.url = Url("/big")}, {.max_body = 1 << 20});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
}

TEST_F(HttpTest, GzipIsInflated) {
  Client client;
  // With default options the client offers gzip, the server compresses, and the body must come
  // back as the original 5000 bytes.
  auto res = client.Do(Background(), {.url = Url("/gzip")});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, std::string(5000, 'z'));
}

TEST_F(HttpTest, TransportFailuresAreClassified) {
  // Cancelling from another thread after 100 ms while Do is blocked on /hang must end the transfer
  // with a Canceled classification.
  auto cancelled = WithCancel(Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.cancel();
  });
  auto r1 = Client().Do(cancelled.ctx, {.url = Url("/hang")});
  canceller.join();
  ASSERT_FALSE(r1);
  EXPECT_EQ(Classify(r1.error()), Failure::Canceled) << r1.error().Message();

  // A context deadline is told apart from the client's own timeouts: it classifies as Deadline,
  // not Timeout.
  auto deadline = WithTimeout(Background(), 100ms);
  auto r2 = Client().Do(deadline.ctx, {.url = Url("/hang")});
  ASSERT_FALSE(r2);
  EXPECT_EQ(Classify(r2.error()), Failure::Deadline) << r2.error().Message();
  deadline.cancel();

  // Both the response-header timeout and the total timeout classify as Timeout, distinct from a
  // context deadline.
  auto r3 = Client({.response_header_timeout = 100ms}).Do(Background(), {.url = Url("/hang")});
  ASSERT_FALSE(r3);
  EXPECT_EQ(Classify(r3.error()), Failure::Timeout) << r3.error().Message();

  auto r4 = Client({.total_timeout = 100ms}).Do(Background(), {.url = Url("/hang")});
  ASSERT_FALSE(r4);
  EXPECT_EQ(Classify(r4.error()), Failure::Timeout) << r4.error().Message();

  // Names under .invalid are reserved and never resolve, so this failure has to classify as DNS.
  auto r5 = Client().Do(Background(), {.url = "http://no-such-host.invalid/"});
  ASSERT_FALSE(r5);
  EXPECT_EQ(Classify(r5.error()), Failure::DNS) << r5.error().Message();

  // Port 1 on loopback: nobody listens there, so the connection is refused.
  auto r6 = Client().Do(Background(), {.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(r6);
  EXPECT_EQ(Classify(r6.error()), Failure::Other) << r6.error().Message();
  // The message of a transport error is expected to name the method and the quoted URL.
  EXPECT_NE(r6.error().Message().find("Get \"http://127.0.0.1:"), std::string::npos);
}

TEST_F(HttpTest, ABodyCutShortStillTellsTheStatus) {
  auto res = Client().Do(Background(), {.url = Url("/cut")});
  ASSERT_FALSE(res);
  EXPECT_EQ(Classify(res.error()), Failure::Other) << res.error().Message();
  // The cut-short body fails the call, yet the error still carries a ReceivedStatus with the 200
  // that arrived.
  const ReceivedStatus* got = As<ReceivedStatus>(res.error());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->status, 200);

  auto refused = Client().Do(Background(), {.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused);
  // A refused connection never got a status line, so no ReceivedStatus is attached.
  EXPECT_EQ(As<ReceivedStatus>(refused.error()), nullptr);
}

TEST_F(HttpTest, EnvironmentProxiesAreIgnored) {
  // Port 9 on loopback has no proxy, so the request could only succeed if these variables were
  // ignored.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  setenv("all_proxy", "http://127.0.0.1:9", 1);
  auto res = Client().Do(Background(), {.url = Url("/hello")});
  // The variables are removed before the assertions, because a failing ASSERT returns early and
  // would leave them set for later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("all_proxy");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "hi there");
}

TEST(QueryEscape, FormRules) {
  // The blank becomes "+", reserved characters and each byte of the two-byte UTF-8 letter are
  // percent-encoded, and unescaping restores the original.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(QueryUnescape("a+b%26c%3Dd%2F%C3%A9"), "a b&c=d/é");
  bool ok = true;
  // "%zz" is not a valid hex escape, so ok is set to false.
  QueryUnescape("%zz", &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace velmora::http
