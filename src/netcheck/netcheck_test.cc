/*
 * Tests the answer parsers, the country table, the display text, the service setting and Probe end
 * to end. ProbeTest starts one local HTTPS server that serves all four services on separate paths,
 * and points a Prober at it through the test CA file. The probe tests check which paths the server
 * saw, and in what order, to prove the list order and the point where the loop stops. A local
 * CONNECT proxy records its tunnel targets. It plays an environment proxy that a direct probe must
 * ignore, or the mixed port that a proxied probe must use.
 */
#include "netcheck/netcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/http.h"
#include "fixtures/connect_proxy.h"
#include "shell/buildinfo.h"
#include "support/fake_http_server.h"

namespace velmora::netcheck {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeHttpServer;
using testing::Reply;

TEST(ParseTest, AnswerShapes) {
  using Parse = std::optional<IPInfo> (*)(std::string_view);
  struct Case {
    const char* name;
    Parse parse;
    std::string body;
    bool ok;
    std::string ip, country;
  };
  // The cases show the trimming rules: the country is trimmed and then localized, the IP is kept
  // as sent, and a byte order mark before the JSON is accepted.
  const Case cases[] = {
      {"envelope", parseStatusEnvelope, R"({"ret":"ok","data":{"ip":"1.2.3.4","location":[" 中国 ","广东"]}})", true,
       "1.2.3.4", "中国"},
      {"envelope, empty location", parseStatusEnvelope, R"({"ret":"ok","data":{"ip":"1.2.3.4","location":[]}})",
       true, "1.2.3.4", ""},
      {"envelope, upper-case OK", parseStatusEnvelope, R"({"ret":"OK","data":{"ip":"1.2.3.4"}})", false, "", ""},
      {"envelope, blank ip", parseStatusEnvelope, R"({"ret":"ok","data":{"ip":"  "}})", false, "", ""},
      {"envelope, location not a list", parseStatusEnvelope, R"({"ret":"ok","data":{"ip":"1.2.3.4","location":"x"}})",
       false, "", ""},
      {"envelope, not JSON", parseStatusEnvelope, "<html>", false, "", ""},
      {"flag", parseSuccessFlag, R"({"ip":"1.2.3.4","success":true,"country":"Japan"})", true, "1.2.3.4", "日本"},
      {"flag absent", parseSuccessFlag, R"({"ip":"1.2.3.4","country":"Türkiye"})", true, "1.2.3.4", "土耳其"},
      {"flag false", parseSuccessFlag, R"({"ip":"1.2.3.4","success":false,"country":"JP"})", false, "", ""},
      {"flag as text", parseSuccessFlag, R"({"ip":"1.2.3.4","success":"true"})", false, "", ""},
      {"code, padded", parseCountryCode, R"({"ip":"1.2.3.4","country":" HK "})", true, "1.2.3.4", "香港"},
      {"code, unlisted", parseCountryCode, R"({"ip":"1.2.3.4","country":"XX"})", true, "1.2.3.4", "XX"},
      {"code, lower case", parseCountryCode, R"({"ip":"1.2.3.4","country":"hk"})", true, "1.2.3.4", "hk"},
      {"code, ip kept as sent", parseCountryCode, R"({"ip":" 1.2.3.4 "})", true, " 1.2.3.4 ", ""},
      {"code, ip a number", parseCountryCode, R"({"ip":1234})", false, "", ""},
      {"code, a list", parseCountryCode, R"(["1.2.3.4"])", false, "", ""},
      {"bare", parseBare, R"({"ip":"2001:db8::1","country":"US"})", true, "2001:db8::1", ""},
      {"bare, byte order mark", parseBare, "\xEF\xBB\xBF{\"ip\":\"1.2.3.4\"}", true, "1.2.3.4", ""},
      {"bare, missing ip", parseBare, R"({"query":"1.2.3.4"})", false, "", ""},
  };
  for (const Case& c : cases) {
    auto info = c.parse(c.body);
    ASSERT_EQ(info.has_value(), c.ok) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->IP, c.ip) << c.name;
    EXPECT_EQ(info->Country, c.country) << c.name;
  }
}

TEST(LocalizeCountryTest, ExactKeysAfterTrimming) {
  // Keys match only exactly after trimming, and an empty input comes back empty.
  const std::pair<const char*, const char*> cases[] = {
      {"HK", "香港"}, {" Macau\t", "澳门"}, {"United Arab Emirates", "阿联酋"}, {"GB", "英国"},
      {"hk", "hk"},   {"japan", "japan"},  {" Atlantis ", "Atlantis"},           {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(localizeCountry(in), want) << in;
}

TEST(IPInfoTest, Display) {
  // A blank country is left out of the display text, and a blank IP makes the info invalid.
  EXPECT_EQ((IPInfo{"1.2.3.4", "香港"}).Display(), "1.2.3.4 · 香港");
  EXPECT_EQ((IPInfo{"1.2.3.4", "   "}).Display(), "1.2.3.4");
  EXPECT_EQ((IPInfo{"1.2.3.4", ""}).Display(), "1.2.3.4");
  EXPECT_FALSE((IPInfo{" ", "香港"}).Valid());
  EXPECT_TRUE((IPInfo{"1.2.3.4", ""}).Valid());
}

TEST(ServicesTest, NamesAndOrder) {
  // The first piece is named; the second takes "flag.example" from its host with the port removed;
  // the third has the spaces around its name and URL trimmed.
  ProviderLists lists = BuildLists({"envelope=https://a.example/json", "https://flag.example:8443/",
                                    " code = https://c.example/json", "bare=https://d.example/?format=json"});
  auto names = [](const std::vector<provider>& l) {
    std::vector<std::string> out;
    for (const auto& p : l) out.push_back(p.name);
    return out;
  };
  // direct takes shapes 0, 1 and 3, and proxied takes 1, 2 and 3, so "code" never runs directly
  // and "envelope" never runs through the proxy.
  EXPECT_THAT(names(lists.direct), ElementsAre("envelope", "flag.example", "bare"));
  EXPECT_THAT(names(lists.proxied), ElementsAre("flag.example", "code", "bare"));
  EXPECT_EQ(lists.proxied[2].url, "https://d.example/?format=json");

  std::vector<provider> parsed;
  EXPECT_FALSE(ParseServices({"ftp://x.example/"}, parsed));
  // The build's own setting names four HTTPS services.
  ASSERT_TRUE(ParseServices(buildinfo::IPLookupURLs(), parsed));
  ASSERT_EQ(parsed.size(), 4u);
  for (const provider& p : parsed) {
    EXPECT_TRUE(p.url.starts_with("https://")) << p.url;
    EXPECT_FALSE(p.name.empty()) << p.url;
  }
}

// Four lookup services of their shapes on one local HTTPS server.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : server(FakeHttpServer::Scheme::kHttps) {}

  // Each path's position in the setting decides which answer shape it is parsed with.
  Prober MakeProber() {
    Prober p({"envelope=" + server.URL("/envelope/json"), "flag=" + server.URL("/flag/"),
              "code=" + server.URL("/code/json"), "bare=" + server.URL("/bare/?format=json")},
             log::Logger());
    p.ca_file = FakeHttpServer::CAFile();
    return p;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.path);
    return out;
  }
  // Makes every service path answer with the given status and a text body.
  void AllFail(int status) {
    for (const char* path : {"/envelope/json", "/flag/", "/code/json", "/bare/"}) {
      server.On("GET", path, Reply::Text(status, "busy"));
    }
  }

  FakeHttpServer server;
};

TEST_F(ProbeTest, DirectAsksInOrderAndIgnoresEnvironmentProxies) {
  testing::ConnectProxy env_proxy;
  // Sets every common proxy variable; a direct probe must not use any of them.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy"}) {
    setenv(var, env_proxy.URL().c_str(), 1);
  }
  AllFail(503);
  Prober prober = MakeProber();
  auto result = prober.Probe(Background(), 0);
  // The variables are unset before the assertions, so a failing ASSERT cannot leave them set for
  // later tests.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy"}) unsetenv(var);

  ASSERT_FALSE(result);
  // The message carries the last failure, and bare is the last service on the direct list.
  EXPECT_EQ(result.error().Message(), "netcheck: 查询出口 IP 失败: bare 返回 HTTP 503");
  // /code/json is absent because the direct list has no country-code service.
  EXPECT_THAT(Paths(), ElementsAre("/envelope/json", "/flag/", "/bare/"));
  EXPECT_TRUE(env_proxy.Targets().empty());

  server.ClearRequests();
  // With flag now answering, the second probe stops there, which shows the loop returns on the
  // first success; "SG" is localized to 新加坡.
  server.On("GET", "/flag/", Reply::Json(200, R"({"ip":"203.0.113.7","country":"SG"})"));
  auto info = prober.Probe(Background(), 0);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Display(), "203.0.113.7 · 新加坡");
  EXPECT_THAT(Paths(), ElementsAre("/envelope/json", "/flag/"));
  EXPECT_EQ(server.Requests().at(1).Header("User-Agent"), "curl/8.0");
}

TEST_F(ProbeTest, ProxiedAsksThroughTheLocalPortInOrder) {
  testing::ConnectProxy mixed_port;
  AllFail(502);
  server.On("GET", "/bare/", Reply::Json(200, R"({"ip":"198.51.100.2"})"));
  auto info = MakeProber().Probe(Background(), mixed_port.Port());
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->IP, "198.51.100.2");
  EXPECT_EQ(info->Display(), "198.51.100.2");
  // The proxied order starts at flag, and the envelope path is never asked.
  EXPECT_THAT(Paths(), ElementsAre("/flag/", "/code/json", "/bare/"));
  std::string target = "127.0.0.1:" + std::to_string(server.Port());
  // Each of the three requests tunnels through the local port to the server's address, so the same
  // target appears three times.
  EXPECT_THAT(mixed_port.Targets(), ElementsAre(target, target, target));
}

TEST_F(ProbeTest, StatusAndBodyHandling) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"any 2xx", Reply::Json(203, R"({"ip":"1.2.3.4"})"), ""},
      // A 204 passes the status check, but HTTP gives it no body: whatever
      // bytes a server sends after it are not the answer.
      {"no content, with a body", Reply::Json(204, R"({"ip":"1.2.3.4"})"), "one 返回的内容无法解析"},
      {"forbidden", Reply::Json(403, R"({"ip":"1.2.3.4"})"), "one 返回 HTTP 403"},
      {"redirect followed", Reply::Text(302, "moved").WithHeader("Location", "/moved"), ""},
      {"not JSON", Reply::Html(200, "<p>1.2.3.4</p>"), "one 返回的内容无法解析"},
  };
  server.On("GET", "/moved", Reply::Json(200, R"({"ip":"1.2.3.4"})"));
  for (const Case& c : cases) {
    server.On("GET", "/one", c.reply);
    Prober prober = MakeProber();
    // A single override provider makes every error message name "one".
    prober.override = {provider{"one", server.URL("/one"), parseBare}};
    auto info = prober.Probe(Background(), 0);
    if (c.error.empty()) {
      ASSERT_TRUE(info) << c.name << ": " << info.error().Message();
      EXPECT_EQ(info->IP, "1.2.3.4") << c.name;
    } else {
      ASSERT_FALSE(info) << c.name;
      EXPECT_EQ(info.error().Message(), "netcheck: 查询出口 IP 失败: " + c.error) << c.name;
    }
  }
}

TEST_F(ProbeTest, NoServicesConfigured) {
  // With no services there is nothing to ask, so the empty last error is replaced by the "no
  // services" message.
  Prober prober(std::vector<std::string>{}, log::Logger());
  auto result = prober.Probe(Background(), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "netcheck: 查询出口 IP 失败: 没有可用的查询源");
}

TEST_F(ProbeTest, CancelledCallerStopsAfterTheFirstService) {
  // The context is cancelled before the call. The first Query fails at once with a cancellation,
  // the Done check ends the loop, and the server sees no request.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto result = MakeProber().Probe(ctx, 0);
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kErrCanceled)) << result.error().Message();
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ProbeTest, HangingFirstServiceUsesTheWholeBudget) {
  // The first service hangs until the 8-second budget runs out, so flag is never asked even though
  // it would answer. The error is classified as an HTTP failure.
  server.On("GET", "/envelope/json", Reply::Hang());
  server.On("GET", "/flag/", Reply::Json(200, R"({"ip":"1.2.3.4"})"));
  auto result = MakeProber().Probe(Background(), 0);
  // Frees the held request once Probe has returned.
  server.ReleaseHangs();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), HasSubstr("netcheck: 查询出口 IP 失败: "));
  EXPECT_NE(http::Classify(result.error()), http::Failure::None) << result.error().Message();
  EXPECT_THAT(Paths(), ElementsAre("/envelope/json"));
}

}  // namespace
}  // namespace velmora::netcheck
