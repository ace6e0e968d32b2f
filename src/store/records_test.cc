#include "store/records.h"

#include <gtest/gtest.h>

namespace velmora::store {
namespace {

TEST(SourceOriginTest, KeepsSchemeAndHostOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://sub.example.com/api/v1/client/subscribe?token=abc", "https://sub.example.com"},
      {"HTTP://Sub.Example.com:8080/s?token=abc#frag", "http://Sub.Example.com:8080"},
      {"https://user:secret@sub.example.com/s", "https://sub.example.com"},
      {"https://[2001:db8::1]:443/s?token=abc", "https://[2001:db8::1]:443"},
      {"https://sub.example.com?token=abc", "https://sub.example.com"},
      {"", ""},
      {"sub.example.com/s?token=abc", ""},
      {"/api/v1/client/subscribe?token=abc", ""},
      {"https:///path-only", ""},
      {"https://host:port/s", ""},
      {"https://bad host/s", ""},
      {"https://[::1/s", ""},
      {"https://sub.example.com/\n", ""},
      {"1http://sub.example.com/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceOrigin(c.url), c.want) << c.url;
  }
}

TEST(NodeListTest, AutoNameIsTheFirstAutomaticMember) {
  NodeList l{.Group = "节点选择", .Nodes = {{"手动", "Selector"}, {"自动", "urltest"}, {"自动2", "URLTest"}}};
  EXPECT_EQ(l.AutoName(), "自动");
  NodeList none{.Group = "g", .Nodes = {{"a", "Selector"}, {"b", "Shadowsocks"}}};
  EXPECT_EQ(none.AutoName(), "");
  EXPECT_EQ(NodeList{}.AutoName(), "");
}

TEST(NodeListTest, HasMatchesNamesExactly) {
  NodeList l{.Group = "g", .Nodes = {{"香港 01", "Shadowsocks"}, {"Auto", "URLTest"}}};
  EXPECT_TRUE(l.Has("香港 01"));
  EXPECT_TRUE(l.Has("Auto"));
  EXPECT_FALSE(l.Has("auto"));
  EXPECT_FALSE(l.Has("香港 01 "));
  EXPECT_FALSE(l.Has(""));
}

TEST(RecordsJSONTest, IntegersAreStrict) {
  for (const char* text : {R"({"at":1.5})", R"({"at":"1"})", R"({"up":true})", R"({"down":18446744073709551615})"}) {
    TrafficRecord r;
    EXPECT_TRUE(FromJSON(*json::Parse(text), r)) << text;
  }
  TrafficRecord r;
  EXPECT_FALSE(FromJSON(*json::Parse(R"({"at":-1,"up":null,"extra":"ignored"})"), r));
  EXPECT_EQ(r.At, -1);
}

}  // namespace
}  // namespace velmora::store
