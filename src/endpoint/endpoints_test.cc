/*
 * Checks the endpoint helpers through their public calls. SubscribeURLCandidates is checked by
 * repeating calls until both random orders appear. SelectAPIHost is checked with a probe lambda
 * that records every host it is asked about. Endpoints JSON is checked against exact dumped text
 * and by a round trip.
 */
#include "endpoint/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace velmora::endpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Endpoints WithSubHosts(std::vector<std::string> hosts) {
  Endpoints e;
  e.SubHosts = std::move(hosts);
  return e;
}

TEST(SubscribeURLCandidates, MovesThePanelURLToEachHostAndEndsWithIt) {
  const std::string panel = "http://panel.example/api/v1/client/subscribe?token=abc123";
  // Four hosts cover four rules. A host given with a scheme keeps only its scheme and host, and a
  // bare host padded with spaces is trimmed, keeps its port and takes the panel's scheme. An empty
  // entry is skipped, and a host equal to the panel's own adds nothing.
  Endpoints e = WithSubHosts({"https://sub1.example/ignored/path", " sub2.example:8443 ", "", "http://panel.example"});
  const std::set<std::string> want_first = {
      "https://sub1.example/api/v1/client/subscribe?token=abc123",
      "http://sub2.example:8443/api/v1/client/subscribe?token=abc123",
  };
  std::set<std::string> first_seen;
  // With two moved URLs, each call puts one of them first, so both end up in first_seen unless all
  // 40 calls agree; with a fair order that chance is 2 in 2^40.
  for (int i = 0; i < 40; ++i) {
    // The panel URL is padded with spaces and a newline, yet the last candidate is the trimmed
    // form.
    std::vector<std::string> got = e.SubscribeURLCandidates("  " + panel + "\n");
    ASSERT_EQ(got.size(), 3u) << "the host equal to the panel's own adds nothing";
    EXPECT_EQ(got.back(), panel);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end() - 1), want_first);
    first_seen.insert(got.front());
  }
  EXPECT_EQ(first_seen, want_first) << "the order varies between calls";
}

TEST(SubscribeURLCandidates, Forms) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    const char* panel;
    std::vector<std::string> want;
  };
  // A blank panel URL gives no candidates, while one with no host or a bad escape comes back
  // alone. A scheme in a host is matched without case and lowercased. A host without a scheme is
  // taken whole, so its slash and question mark are percent-escaped into the host instead of
  // starting a path.
  const Case cases[] = {
      {"blank panel URL", {"s.example"}, "  ", {}},
      {"panel URL without host", {"s.example"}, "/api/v1/client/subscribe?token=t", {"/api/v1/client/subscribe?token=t"}},
      {"panel URL with a bad escape", {"s.example"}, "https://p.example/%zz", {"https://p.example/%zz"}},
      {"no usable hosts", {" ", ""}, "https://p.example/s?token=t", {"https://p.example/s?token=t"}},
      {"slashes around a bare host",
       {"//s.example/"},
       "https://user@p.example/s?token=t#frag",
       {"https://user@s.example/s?token=t#frag", "https://user@p.example/s?token=t#frag"}},
      {"scheme case",
       {"HTTPS://s.example", "Http://p.example"},
       "http://p.example/s?token=t",
       {"https://s.example/s?token=t", "http://p.example/s?token=t"}},
      {"characters a host cannot hold stay in the host",
       {"evil.example/x?y"},
       "https://p.example/s?token=t",
       {"https://evil.example%2Fx%3Fy/s?token=t", "https://p.example/s?token=t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithSubHosts(c.hosts).SubscribeURLCandidates(c.panel), c.want);
  }
}

// The recorded probe list shows that probing stops at the first healthy host: with b and c
// healthy, c is never probed.
TEST(SelectAPIHost, ProbesInOrderAndFallsBackToTheFirst) {
  const std::vector<std::string> hosts = {"https://a", "https://b", "https://c"};
  struct Case {
    const char* name;
    std::set<std::string> healthy;
    std::pair<std::string, bool> want;
    std::vector<std::string> want_probed;
  };
  const Case cases[] = {
      {"only the third answers", {"https://c"}, {"https://c", true}, {"https://a", "https://b", "https://c"}},
      {"the first healthy one wins", {"https://b", "https://c"}, {"https://b", true}, {"https://a", "https://b"}},
      {"none answers", {}, {"https://a", false}, {"https://a", "https://b", "https://c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> probed;
    auto got = SelectAPIHost(Background(), hosts, [&](const Context&, const std::string& h) {
      probed.push_back(h);
      return c.healthy.contains(h);
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(probed, c.want_probed);
  }

  EXPECT_EQ(SelectAPIHost(Background(), {}, [](const Context&, const std::string&) { return true; }),
            (std::pair<std::string, bool>{"", false}));
}

// cancel() inside the first probe ends ctx, so b and c are never probed and the first host comes
// back with false.
TEST(SelectAPIHost, StopsWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  std::vector<std::string> probed;
  auto got = SelectAPIHost(ctx, {"https://a", "https://b", "https://c"}, [&](const Context&, const std::string& h) {
    probed.push_back(h);
    cancel();
    return false;
  });
  EXPECT_EQ(got, (std::pair<std::string, bool>{"https://a", false}));
  EXPECT_THAT(probed, ElementsAre("https://a"));
}

// Parts at their default are left out of the dump: an empty notice, an absent update or relay, and
// inside them a zero VersionCode, a false Force and empty strings. sub_hosts is written even when
// empty.
TEST(EndpointsJson, RoundTripsAndLeavesOutEmptyParts) {
  Endpoints bare;
  bare.APIHosts = {"https://a"};
  bare.IssuedAt = 3;
  EXPECT_EQ(json::Dump(ToJson(bare)), R"({"api_hosts":["https://a"],"sub_hosts":[],"issued_at":3})");

  Endpoints full = bare;
  full.SubHosts = {"s"};
  full.Notice = "n";
  full.Update = UpdateInfo{"2.0", 0, "https://dl", false, ""};
  full.DNSRelay = DNSRelayInfo{"relay.example", 1080, "", "", "8.8.8.8:53"};
  EXPECT_EQ(json::Dump(ToJson(full)),
            R"({"api_hosts":["https://a"],"sub_hosts":["s"],"notice":"n","update":{"version":"2.0","url":"https://dl"},)"
            R"("dns_relay":{"server":"relay.example","port":1080,"dns":"8.8.8.8:53"},"issued_at":3})");
  // Non-default values here make the round trip also cover fields the dump above left out.
  full.Update->Force = true;
  full.DNSRelay->User = "u";
  full.DNSRelay->Pass = "p";
  auto back = EndpointsFromJson(ToJson(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);

  EXPECT_FALSE(EndpointsFromJson(json::Json::array()).has_value());
  // Null fields read as absent: APIHosts comes back empty and Update unset.
  auto nulls = EndpointsFromJson(json::Parse(R"({"api_hosts":null,"update":null})").value());
  ASSERT_TRUE(nulls.has_value());
  EXPECT_THAT(nulls->APIHosts, IsEmpty());
  EXPECT_FALSE(nulls->Update.has_value());
}

}  // namespace
}  // namespace velmora::endpoint
