/*
 * Tests the relay probe against two local fixtures. The SOCKS5 relay can be set to force
 * greetings, methods, reply codes and bound addresses, and records each session's greeting, auth
 * and CONNECT bytes. The DNS-over-TCP server can spoil its answer in one way at a time and records
 * each query. Validate, Addr and buildQuery are checked with tables. The probe tests check exact
 * bytes on the wire and exact messages, and that a ctx deadline or cancellation can still be
 * detected inside the returned error.
 */
#include "dnsrelay/dnsrelay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/dns_tcp_server.h"
#include "fixtures/socks5_relay.h"

namespace velmora::dnsrelay {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::DnsOptions;
using testing::DnsTcpServer;
using testing::Socks5Options;
using testing::Socks5Relay;

// Each int becomes one byte; values above 127 keep their low eight bits.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST(ValidateTest, ChecksSettingsInOrder) {
  struct Case {
    Config config;
    const char* error;  // empty: valid
  };
  // Each row breaks one rule, in the order Validate checks them. A bare IPv6 DNS address fails the
  // split, not the IP check. The last row passes with port 70000, because Validate only needs a
  // positive relay port.
  const Case cases[] = {
      {{"", 1080, "", "", "1.1.1.1:53"}, "dnsrelay: 没有配置 DNS 中转"},
      {{"10.0.0.1", 0, "", "", "1.1.1.1:53"}, "dnsrelay: 没有配置 DNS 中转"},
      {{"10.0.0.1", 1080, "", "", ""}, "dnsrelay: 没有配置 DNS 中转"},
      {{"relay.example", 1080, "", "", "1.1.1.1:53"}, "dnsrelay: 中转地址必须是 IP，不能是域名: relay.example"},
      {{"10.0.0.1", 1080, "", "", "1.1.1.1"}, "dnsrelay: 远程 DNS 地址无法解析: 1.1.1.1"},
      {{"10.0.0.1", 1080, "", "", "2606:4700::1111:53"}, "dnsrelay: 远程 DNS 地址无法解析: 2606:4700::1111:53"},
      {{"10.0.0.1", 1080, "", "", "dns.example:53"}, "dnsrelay: 远程 DNS 必须是 IP: dns.example"},
      {{"10.0.0.1", 1080, "", "", "1.1.1.1:0"}, "dnsrelay: 远程 DNS 端口无效: 0"},
      {{"10.0.0.1", 1080, "", "", "1.1.1.1:65536"}, "dnsrelay: 远程 DNS 端口无效: 65536"},
      {{"10.0.0.1", 1080, "", "", "1.1.1.1:"}, "dnsrelay: 远程 DNS 端口无效: "},
      {{"10.0.0.1", 1080, "", "", "1.1.1.1:+53"}, "dnsrelay: 远程 DNS 端口无效: +53"},
      {{"10.0.0.1", 1080, "", "", "[2606:4700::1111]:53"}, ""},
      {{"2001:db8::1", 70000, "u", "p", "1.1.1.1:65535"}, ""},
  };
  for (const Case& c : cases) {
    Error err = c.config.Validate();
    EXPECT_EQ(err.Message(), c.error) << c.config.Server << " " << c.config.DNS;
  }
}

TEST(AddrTest, BracketsIPv6) {
  EXPECT_EQ((Config{"10.0.0.1", 1080}).Addr(), "10.0.0.1:1080");
  EXPECT_EQ((Config{"2001:db8::1", 1080}).Addr(), "[2001:db8::1]:1080");
}

TEST(BuildQueryTest, EncodesOneAQuestion) {
  // ID 0x1234, header, then labels 3 "www", 10 "cloudflare", 3 "com", the root byte, type 1 and
  // class 1.
  const std::string want = Bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}) + "\x03www\x0a" + "cloudflare" +
                           Bytes({3}) + "com" + Bytes({0, 0, 1, 0, 1});
  EXPECT_EQ(buildQuery(0x1234, "www.cloudflare.com").value(), want);
  EXPECT_EQ(buildQuery(0x1234, "www.cloudflare.com.").value(), want);

  // Empty name, a lone dot (empty once the trailing dot goes), an empty middle label, two trailing
  // dots, and a 64-byte label; 63 bytes is the longest accepted.
  for (std::string bad : {std::string(""), std::string("."), std::string("a..b"), std::string("a.b.."),
                          std::string(64, 'x') + ".com"}) {
    auto q = buildQuery(1, bad);
    ASSERT_FALSE(q) << bad;
    EXPECT_EQ(q.error().Message(), "域名无效：" + bad);
  }
  EXPECT_TRUE(buildQuery(1, std::string(63, 'x') + ".com"));
}

class ProbeTest : public ::testing::Test {
 protected:
  Config ConfigFor(const Socks5Relay& relay, std::string user = "", std::string pass = "") {
    return Config{"127.0.0.1", relay.Port(), std::move(user), std::move(pass), dns.Address()};
  }
  std::string ConnectRequest() {
    return Bytes({5, 1, 0, 1, 127, 0, 0, 1, dns.Port() >> 8, dns.Port() & 0xff});
  }
  DnsTcpServer dns;
};

TEST_F(ProbeTest, SucceedsThroughRelays) {
  struct Case {
    const char* name;
    Socks5Options relay;
    std::string user, pass;
    std::string greeting, auth;
  };
  // Length 10, the ten-byte name, then port 53 as two bytes.
  const std::string ten_byte_name = Bytes({10}) + "relay.test" + Bytes({0, 53});
  const Case cases[] = {
      {"no authentication", {}, "", "", Bytes({5, 1, 0}), ""},
      {"user and password", {.user = "alice", .pass = "s3cret"}, "alice", "s3cret", Bytes({5, 2, 0, 2}),
       Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret"},
      {"credentials asked for but not offered", {.force_method = 0x02}, "", "", Bytes({5, 1, 0}), Bytes({1, 0, 0})},
      {"bound address as a 10-byte name", {.bound_type = 0x03, .bound_rest = ten_byte_name}, "", "",
       Bytes({5, 1, 0}), ""},
      {"bound IPv6 address", {.bound_type = 0x04, .bound_rest = std::string(18, '\0')}, "", "", Bytes({5, 1, 0}),
       ""},
  };
  for (const Case& c : cases) {
    Socks5Relay relay(c.relay);
    auto elapsed = ProbeName(Background(), ConfigFor(relay, c.user, c.pass), "www.cloudflare.com.");
    ASSERT_TRUE(elapsed) << c.name << ": " << elapsed.error().Message();
    EXPECT_GT(elapsed->count(), 0) << c.name;
    auto sessions = relay.Sessions();
    ASSERT_EQ(sessions.size(), 1u) << c.name;
    EXPECT_EQ(sessions[0].greeting, c.greeting) << c.name;
    EXPECT_EQ(sessions[0].auth, c.auth) << c.name;
    EXPECT_EQ(sessions[0].connect_request, ConnectRequest()) << c.name;
  }
  // The query arrived intact after every kind of bound address.
  auto queries = dns.Queries();
  ASSERT_EQ(queries.size(), std::size(cases));
  // The first two bytes hold the random ID, so only the rest of each query is compared.
  for (const std::string& q : queries) EXPECT_EQ(q.substr(2), buildQuery(0, "www.cloudflare.com")->substr(2));
}

TEST_F(ProbeTest, NamesTheNegotiationStepThatFailed) {
  struct Case {
    const char* name;
    Socks5Options relay;
    std::string user, pass;
    std::string error;  // exact, or a prefix when it ends in "："
  };
  const Case cases[] = {
      {"SOCKS4 peer", {.greeting_version = 4}, "", "", "对端不是 SOCKS5 中转（版本 4）"},
      {"no acceptable method", {.force_method = 0xFF}, "", "", "中转拒绝了我们支持的认证方式"},
      {"GSSAPI demanded", {.force_method = 0x01}, "", "", "中转要求不支持的认证方式 0x01"},
      {"wrong password", {.user = "alice", .pass = "right"}, "alice", "wrong", "中转的账号或密码不正确"},
      {"auth rejected", {.force_method = 0x02, .reject_auth = true}, "", "", "中转的账号或密码不正确"},
      {"user name too long", {.user = "x"}, std::string(256, 'x'), "p", "中转的账号或密码过长"},
      {"password too long", {.user = "x"}, "x", std::string(256, 'p'), "中转的账号或密码过长"},
      {"connect refused", {.reply_code = 0x05}, "", "", "中转拒绝连接远程 DNS（错误码 0x05）"},
      {"unknown bound type", {.bound_type = 0x05}, "", "", "中转返回了无法识别的地址类型 0x05"},
      {"short bound address",
       {.bound_type = 0x01, .bound_rest = Bytes({127, 0}), .hang_up_after_reply = true},
       "",
       "",
       "中转的回应不完整："},
      {"hangs up after greeting", {.hang_up_after_greeting = true}, "", "", "中转没有回应握手："},
  };
  for (const Case& c : cases) {
    Socks5Relay relay(c.relay);
    auto result = ProbeName(Background(), ConfigFor(relay, c.user, c.pass), "www.cloudflare.com");
    ASSERT_FALSE(result) << c.name;
    // Errors that end with a transport error are compared by prefix only.
    if (c.error.ends_with("：")) {
      EXPECT_THAT(result.error().Message(), StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(result.error().Message(), c.error) << c.name;
    }
    if (std::string(c.name).ends_with("too long")) {
      // Over-long credentials fail before any auth bytes are written, so the relay recorded none.
      EXPECT_EQ(relay.Sessions().at(0).auth, "") << "nothing sent: " << c.name;
    }
  }
}

TEST_F(ProbeTest, ChecksTheDnsAnswer) {
  struct Case {
    const char* name;
    DnsOptions dns;
    std::string error;  // after the common prefix; a prefix itself when it ends in "："
  };
  const Case cases[] = {
      {"name error", {.rcode = 3}, "DNS 返回错误码 3"},
      {"no records", {.answers = 0}, "DNS 没有返回任何记录"},
      {"other ID", {.mismatched_id = true}, "回应与查询对不上"},
      {"query echoed", {.not_a_response = true}, "收到的不是回应报文"},
      {"short message", {.length = 11}, "回应长度异常"},
      {"hangs up", {.hang_up = true}, "没有收到回应："},
  };
  // One relay serves all cases; only the DNS server's behaviour changes between them.
  Socks5Relay relay;
  for (const Case& c : cases) {
    dns.SetOptions(c.dns);
    auto result = ProbeName(Background(), ConfigFor(relay), "www.cloudflare.com");
    ASSERT_FALSE(result) << c.name;
    std::string want = "中转可以连上，但远程 DNS 没有正常回应：" + c.error;
    if (c.error.ends_with("：")) {
      EXPECT_THAT(result.error().Message(), StartsWith(want)) << c.name;
    } else {
      EXPECT_EQ(result.error().Message(), want) << c.name;
    }
  }
}

TEST_F(ProbeTest, ValidatesBeforeConnecting) {
  Socks5Relay relay;
  Config c = ConfigFor(relay);
  // A host name for the relay fails Validate, so no connection is opened and the relay records no
  // session.
  c.Server = "localhost";
  auto result = ProbeName(Background(), c, "www.cloudflare.com");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "dnsrelay: 中转地址必须是 IP，不能是域名: localhost");
  EXPECT_TRUE(relay.Sessions().empty());
}

TEST_F(ProbeTest, UnreachableRelay) {
  int port;
  {
    Socks5Relay gone;
    // The relay is destroyed here, so connecting to its old port fails.
    port = gone.Port();
  }
  auto result = ProbeName(Background(), Config{"127.0.0.1", port, "", "", dns.Address()}, "www.cloudflare.com");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), StartsWith("连不上 DNS 中转 127.0.0.1:" + std::to_string(port) + "："));
}

TEST_F(ProbeTest, SilentRelayEndsWithTheContext) {
  // Accepts and never answers, like a firewall that swallows the traffic.
  testing::LoopbackServer silent([](int fd) {
    char c;
    // Reads and discards bytes until the peer closes, never answering.
    while (testing::net::ReadFull(fd, &c, 1)) {
    }
  });
  Config config{"127.0.0.1", silent.Port(), "", "", dns.Address()};

  // After 200 ms the greeting is still unanswered. The error names the handshake step and still
  // matches kErrDeadlineExceeded.
  auto [deadline_ctx, release] = WithTimeout(Background(), std::chrono::milliseconds(200));
  auto expired = ProbeName(deadline_ctx, config, "www.cloudflare.com");
  release();
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired.error().Message(), StartsWith("中转没有回应握手："));
  EXPECT_TRUE(Is(expired.error(), kErrDeadlineExceeded));

  auto [cancel_ctx, cancel] = WithCancel(Background());
  // Cancels from another thread while ProbeName is blocked in the handshake; the ctx hook aborts
  // the socket and the error carries kErrCanceled.
  std::thread canceller([&, c = cancel] {
    Sleep(Background(), std::chrono::milliseconds(100));
    c();
  });
  auto cancelled = ProbeName(cancel_ctx, config, "www.cloudflare.com");
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled)) << cancelled.error().Message();
}

TEST(DialTest, LeavesTheConnectionReadyForDns) {
  DnsTcpServer dns;
  Socks5Relay relay;
  auto conn = Dial(Background(), Config{"127.0.0.1", relay.Port(), "", "", dns.Address()});
  ASSERT_TRUE(conn) << conn.error().Message();
  // Dial returns the connection already past CONNECT, and that connection carries two queries in a
  // row.
  EXPECT_FALSE(queryA(**conn, "example.com"));
  EXPECT_FALSE(queryA(**conn, "example.org"));
  EXPECT_EQ(dns.Queries().size(), 2u);
}

}  // namespace
}  // namespace velmora::dnsrelay
