#include "core/api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/http.h"
#include "core/core_testing.h"
#include "core/server_testing.h"
#include "platform/child_process.h"
#include "platform/net.h"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

// Turns a Result into its Error, so Result-returning and Error-returning calls can share one list;
// success gives an empty Error.
template <typename T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}
using testing::WaitFor;

// A controller that answers with canned bodies, for wire shapes the stand-in
// core never produces.
class FakeController {
 public:
  FakeController() {
    // The pre-routing handler answers every request itself, so no routes are registered. Any
    // unregistered method and path gets a 404 with a JSON message.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      last_target_ = req.target;
      last_auth_ = req.get_header_value("Authorization");
      // The lookup key uses the decoded path without the query, while last_target_ keeps the raw
      // target with escapes and query. So "GET /proxies/HK 01/delay" matches a request sent as
      // /proxies/HK%2001/delay?....
      auto it = answers_.find(req.method + " " + req.path);
      if (it == answers_.end()) {
        res.status = 404;
        res.set_content(R"({"message":"Resource not found"})", "application/json");
      } else {
        res.status = it->second.first;
        res.set_content(it->second.second, "application/json");
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    // Binding to a free loopback port before the listen thread starts means port() is valid as
    // soon as the constructor returns. The constructor also waits until the server runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitFor([this] { return server_.is_running(); });
  }
  ~FakeController() {
    // stop must come first, or listen_after_bind never returns and join blocks.
    server_.stop();
    thread_.join();
  }
  void Answer(const std::string& method_path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[method_path] = {status, std::move(body)};
  }
  int port() const { return port_; }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string last_target() {
    std::lock_guard lock(mu_);
    return last_target_;
  }
  std::string last_auth() {
    std::lock_guard lock(mu_);
    return last_auth_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  int requests_ = 0;
  std::string last_target_, last_auth_;
};

class APIFakeTest : public ::testing::Test {
 protected:
  // The secret "t0ken" is checked later through last_auth.
  void SetUp() override { api_.SetEndpoint(fake_.port(), "t0ken"); }
  FakeController fake_;
  // The delay URL carries its own query "?a=b", to check that it is escaped as a single query
  // value.
  API api_{log::Logger(), "http://probe.test/generate_204?a=b"};
};

TEST_F(APIFakeTest, MainGroupChoice) {
  struct Case {
    const char* name;
    std::string proxies;  // the "proxies" object
    std::optional<std::string> want;
  };
  // Case 2: "Auto" and "auto" are both selectors, and "Auto" sorts first by bytes. Case 3: GLOBAL
  // lists itself and DIRECT, which are skipped, so the fallback finds "Zed".
  const Case cases[] = {
      {"GLOBAL lists a url-test group before the selector",
       R"({"GLOBAL":{"type":"Selector","all":["DIRECT","Auto","Missing","Pick"]},
           "DIRECT":{"type":"Direct"},"Auto":{"type":"URLTest","all":[]},
           "Pick":{"type":"Selector","all":[]},"Aaa":{"type":"Selector","all":[]}})",
       "Pick"},
      {"no GLOBAL: byte-wise first selector",
       R"({"Proxy":{"type":"Selector"},"Auto":{"type":"selector"},"auto":{"type":"Selector"},"节点":{"type":"Selector"}})",
       "Auto"},
      {"GLOBAL without selector members falls back, never picks itself",
       R"({"GLOBAL":{"type":"Selector","all":["GLOBAL","DIRECT"]},"Zed":{"type":"Selector"},"DIRECT":{"type":"Direct"}})",
       "Zed"},
      {"no selector at all", R"({"GLOBAL":{"type":"Selector","all":["DIRECT"]},"DIRECT":{"type":"Direct"}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the case's object as the controller's "proxies" member.
    fake_.Answer("GET /proxies", 200, R"({"proxies":)" + c.proxies + "}");
    Result<std::optional<Group>> g = api_.MainGroup(Background());
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    ASSERT_EQ(g->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*g)->Name, *c.want);
    }
  }
  EXPECT_EQ(fake_.last_auth(), "Bearer t0ken");
}

TEST_F(APIFakeTest, MainGroupMembers) {
  fake_.Answer("GET /proxies", 200, R"({"proxies":{
      "Proxy":{"type":"Selector","now":"B","all":["A","gone","B","C","D","Auto","DIRECT"]},
      "A":{"type":"Shadowsocks","history":[]},
      "B":{"type":"Vmess","alive":true,"history":[{"delay":0},{"delay":120}]},
      "C":{"type":"Trojan","alive":false,"history":[{"delay":80}]},
      "D":{"type":"Socks5","alive":true,"history":[{"delay":90},{"delay":0}]},
      "Auto":{"type":"URLTest","now":"A"},
      "DIRECT":{"type":"Direct"}}})");
  Result<std::optional<Group>> g = api_.MainGroup(Background());
  ASSERT_TRUE(g.has_value() && g->has_value());
  EXPECT_EQ((*g)->Now, "B");
  struct Want {
    std::string name, type;
    std::optional<int> delay;
    bool alive, usable;
  };
  // C is unusable because alive is false. D is unusable because its last delay is 0; B's earlier 0
  // does not count. The missing "gone" member is absent from this list.
  const std::vector<Want> want = {
      {"A", "Shadowsocks", std::nullopt, true, true},  // no "alive", empty history
      {"B", "Vmess", 120, true, true},
      {"C", "Trojan", 80, false, false},
      {"D", "Socks5", 0, true, false},
      {"Auto", "URLTest", std::nullopt, true, true},
      {"DIRECT", "Direct", std::nullopt, true, true},
  };
  ASSERT_EQ((*g)->Nodes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Node& n = (*g)->Nodes[i];
    SCOPED_TRACE(n.Name);
    EXPECT_EQ(n.Name, want[i].name);
    EXPECT_EQ(n.Type, want[i].type);
    EXPECT_EQ(n.DelayMs, want[i].delay);
    EXPECT_EQ(n.Alive, want[i].alive);
    EXPECT_EQ(n.Usable(), want[i].usable);
  }
}

TEST_F(APIFakeTest, Connections) {
  // 5,000,000,000 does not fit in 32 bits, so this checks 64-bit totals. A null "connections"
  // gives empty Items.
  fake_.Answer("GET /connections", 200, R"({"downloadTotal":5000000000,"uploadTotal":7,"connections":null})");
  Result<Connections> none = api_.Connections(Background());
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(none->DownloadTotal, 5000000000);
  EXPECT_EQ(none->UploadTotal, 7);
  EXPECT_TRUE(none->Items.empty());

  fake_.Answer("GET /connections", 200,
               R"({"downloadTotal":3,"uploadTotal":4,"connections":[
      {"id":"a","upload":1,"download":2,"chains":["HK","Proxy"],"rule":"Match"},
      {"id":"b","upload":0,"download":0,"chains":[]},
      {"id":"c","chains":["direct"]},
      {"id":"d","chains":["Reject-Drop"]}]})");
  Result<Connections> some = api_.Connections(Background());
  ASSERT_TRUE(some.has_value()) << some.error().Message();
  ASSERT_EQ(some->Items.size(), 4u);
  EXPECT_EQ(some->Items[0].Node, "HK");
  EXPECT_EQ(some->Items[0].Download, 2);
  // "direct" and "Reject-Drop" match the built-ins case-insensitively. Empty chains leave Node
  // empty, which is also not proxied.
  const bool proxied[] = {true, false, false, false};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(some->Items[i].Proxied(), proxied[i]) << some->Items[i].ID;
}

TEST_F(APIFakeTest, DelayIsNoneOnEveryFailure) {
  const std::string path = "GET /proxies/HK 01/delay";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"measured", 200, R"({"delay":42})", 42},           {"zero", 200, R"({"delay":0})", std::nullopt},
      {"negative", 200, R"({"delay":-1})", std::nullopt}, {"timeout", 504, R"({"message":"Timeout"})", std::nullopt},
      {"not json", 200, "<html>", std::nullopt},          {"no delay key", 200, "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Answer(path, c.status, c.body);
    EXPECT_EQ(api_.Delay(Background(), "HK 01", 1500ms), c.want);
  }
  // The 1500ms timeout is sent as milliseconds, and the whole delay URL, including its "?a=b", is
  // query-escaped.
  EXPECT_EQ(fake_.last_target(),
            "/proxies/HK%2001/delay?timeout=1500&url=" + http::QueryEscape("http://probe.test/generate_204?a=b"));
  api_.Delay(Background(), "HK 01", -5s);
  // The trailing "&" proves the value is exactly 3000.
  EXPECT_NE(fake_.last_target().find("timeout=3000&"), std::string::npos) << fake_.last_target();
}

TEST_F(APIFakeTest, ErrorsCarryPathAndStatus) {
  fake_.Answer("PUT /proxies/节点 选择", 400, R"({"message":"Selector update error: proxy not exist"})");
  Error e = api_.Select(Background(), "节点 选择", "x");
  // The error names the readable path, while the wire target below carries no raw space.
  EXPECT_EQ(e.Message(), "core: /proxies/节点 选择 返回 HTTP 400");
  EXPECT_EQ(fake_.last_target(), "/proxies/" + http::PathEscape("节点 选择"));
  EXPECT_EQ(fake_.last_target().find(' '), std::string::npos);

  // A truncated body fails JSON parsing, so Configs returns an error.
  fake_.Answer("GET /configs", 200, "{\"port\": ");
  EXPECT_FALSE(api_.Configs(Background()).has_value());
}

TEST_F(APIFakeTest, ClearedEndpointNeverTouchesTheNetwork) {
  api_.Clear();
  const int before = fake_.requests();
  std::vector<Error> errs = {
      ErrOf(api_.Configs(Background())),     api_.SetMode(Background(), "rule"),
      ErrOf(api_.MainGroup(Background())),   api_.Select(Background(), "Proxy", "HK"),
      api_.BindGlobalTo(Background(), "HK"), ErrOf(api_.Connections(Background())),
  };
  // Every call fails with kErrNotRunning, and the unchanged request count shows nothing reached
  // the server.
  for (const Error& e : errs) EXPECT_TRUE(Is(e, kErrNotRunning)) << e.Message();
  EXPECT_EQ(api_.Delay(Background(), "HK", 1s), std::nullopt);
  EXPECT_EQ(fake_.requests(), before);
}

TEST_F(APIFakeTest, IgnoresProxyEnvironment) {
  // A dead proxy in the environment would fail every request that used it.
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  // The variables are process-wide, so they are removed again before the assertion runs.
  for (const char* v : vars) setenv(v, "http://127.0.0.1:1", 1);
  fake_.Answer("GET /connections", 200, R"({"downloadTotal":0,"uploadTotal":0,"connections":null})");
  Result<Connections> c = api_.Connections(Background());
  for (const char* v : vars) unsetenv(v);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
}

// ---- against the stand-in core as a real process ----

class APIStandinTest : public ::testing::Test {
 protected:
  // One core process serves the whole suite. dead_ has no listener, so JP's delay tests fail,
  // while HK's server port points at the live controller port.
  static void SetUpTestSuite() {
    dir_ = testing::FreshDir("api-standin");
    controller_ = platform::FreeLoopbackPort().value();
    mixed_ = platform::FreeLoopbackPort().value();
    dead_ = platform::FreeLoopbackPort().value();  // nothing listens there
    // Doubled braces are fmt escapes for literal YAML flow maps. The secret contains a space and a
    // slash, so the bearer header must carry it verbatim.
    std::ofstream(dir_ / "config.yaml") << fmt::format(
        R"(mixed-port: {mixed}
external-controller: 127.0.0.1:{controller}
secret: "s e/c"
mode: rule
proxies:
  - {{name: HK, type: ss, server: 127.0.0.1, port: {controller}, cipher: aes-128-gcm, password: x}}
  - {{name: JP, type: vmess, server: 127.0.0.1, port: {dead}, uuid: u}}
  - {{name: Odd, type: shiny-new, server: odd.test, port: 1}}
proxy-groups:
  - {{name: Auto, type: url-test, proxies: [HK, JP], url: "http://probe.test/generate_204"}}
  - {{name: Proxy, type: select, proxies: [Auto, HK, JP, DIRECT]}}
rules:
  - MATCH,Proxy
)",
        fmt::arg("mixed", mixed_), fmt::arg("controller", controller_), fmt::arg("dead", dead_));
    platform::ProcessOptions o;
    o.program = VELMORA_STANDIN_CORE;
    o.args = {"-d", dir_.string(), "-f", (dir_ / "config.yaml").string()};
    o.output = platform::ProcessOptions::Output::kDiscard;
    // release hands ownership to the raw static pointer that TearDownTestSuite deletes. The test
    // then polls until the controller port accepts connections.
    core_ = platform::ChildProcess::Start(o).value().release();
    ASSERT_TRUE(WaitFor([] { return platform::DialLoopback(controller_, 1s); }));
  }
  static void TearDownTestSuite() {
    delete core_;
    core_ = nullptr;
  }
  void SetUp() override { api_.SetEndpoint(controller_, "s e/c"); }

  static inline std::filesystem::path dir_;
  static inline int controller_ = 0, mixed_ = 0, dead_ = 0;
  static inline platform::ChildProcess* core_ = nullptr;
  API api_{log::Logger(), "http://probe.test/generate_204"};
};

TEST_F(APIStandinTest, ConfigsAndMode) {
  Result<Configs> c = api_.Configs(Background());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->MixedPort, mixed_);
  EXPECT_EQ(c->Port, 0);
  EXPECT_FALSE(c->TUN.Enable);

  for (const char* mode : {"global", "rule"}) {
    ASSERT_FALSE(api_.SetMode(Background(), mode));
    EXPECT_EQ(api_.Configs(Background()).value().Mode, mode);
  }
  API wrong(log::Logger(), "http://probe.test/");
  wrong.SetEndpoint(controller_, "s e/c!");
  // The secret differs by one character, and the core answers 401.
  EXPECT_EQ(wrong.Configs(Background()).error().Message(), "core: /configs 返回 HTTP 401");
}

TEST_F(APIStandinTest, GroupsSelectionAndDelay) {
  Result<std::optional<Group>> g = api_.MainGroup(Background());
  ASSERT_TRUE(g.has_value() && g->has_value()) << (g ? "no group" : g.error().Message());
  // GLOBAL lists the url-test group first; the selector after it is chosen.
  EXPECT_EQ((*g)->Name, "Proxy");
  // Proxy's members are Auto, HK, JP and DIRECT in that order, so HK is at index 1 and JP at index
  // 2 below.
  ASSERT_EQ((*g)->Nodes.size(), 4u);
  EXPECT_EQ((*g)->Nodes[0].Type, "URLTest");
  EXPECT_EQ((*g)->Nodes[3].Type, "Direct");

  std::optional<int> hk = api_.Delay(Background(), "HK", 5s);
  ASSERT_TRUE(hk.has_value());
  EXPECT_GT(*hk, 0);
  // JP's server port has no listener, and an unknown node gets an error status; both give nullopt.
  EXPECT_EQ(api_.Delay(Background(), "JP", 5s), std::nullopt);
  EXPECT_EQ(api_.Delay(Background(), "no such node", 5s), std::nullopt);

  g = api_.MainGroup(Background());
  ASSERT_TRUE(g.has_value() && g->has_value());
  const Node& hk_node = (*g)->Nodes[1];
  const Node& jp_node = (*g)->Nodes[2];
  // A successful delay test becomes the node's last history entry, so MainGroup reports the same
  // value.
  EXPECT_EQ(hk_node.DelayMs, hk);
  EXPECT_TRUE(hk_node.Usable());
  EXPECT_FALSE(jp_node.Usable());

  EXPECT_FALSE(api_.Select(Background(), "Proxy", "HK"));
  EXPECT_EQ(api_.MainGroup(Background()).value()->Now, "HK");
  // Selecting Odd is refused with 400. HK is not a group, so selecting inside it is also refused
  // with 400.
  EXPECT_EQ(api_.Select(Background(), "Proxy", "Odd").Message(), "core: /proxies/Proxy 返回 HTTP 400");
  EXPECT_EQ(api_.Select(Background(), "HK", "JP").Message(), "core: /proxies/HK 返回 HTTP 400");
  EXPECT_FALSE(api_.BindGlobalTo(Background(), "Proxy"));
}

// A server that holds its answer until released, so a connection through the
// core stays open while the table is read.
TEST_F(APIStandinTest, ConnectionsWhileTrafficFlows) {
  std::promise<void> release;
  // The origin handler blocks on this shared future until the guard fires, which keeps the proxied
  // connection open.
  std::shared_future<void> released = release.get_future().share();
  testing::BackgroundServer origin([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      released.wait();
      res.set_content(std::string(10000, 'x'), "text/plain");
    });
  });
  const int origin_port = origin.port();

  ASSERT_FALSE(api_.Select(Background(), "Proxy", "HK"));
  // The origin would compress the body for a client that accepts it, and
  // the byte counts below are of the body as sent.
  http::Client through(http::ClientOptions{
      .total_timeout = 30s, .decompress = false, .proxy = fmt::format("http://127.0.0.1:{}", mixed_)});
  // The fetch runs on its own thread, because it blocks until the origin is released.
  auto fetch = std::async(std::launch::async, [&] {
    return through.Do(Background(), http::Request{.url = fmt::format("http://127.0.0.1:{}/slow", origin_port)});
  });

  // Released on every way out, or the server and the fetch would wait forever.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void Fire() {
      // exchange makes Fire run set_value at most once, since a second set_value on a promise
      // throws.
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { Fire(); }
  } release_guard{release};

  std::optional<Connection> seen;
  // Polls the connection table until an entry whose leaf node is HK appears; errors count as an
  // empty table.
  EXPECT_TRUE(WaitFor([&] {
    Result<Connections> c = api_.Connections(Background());
    for (const Connection& item : c ? c->Items : std::vector<Connection>{}) {
      if (item.Node == "HK") seen = item;
    }
    return seen.has_value();
  }));
  release_guard.Fire();
  Result<http::Response> resp = fetch.get();
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body.size(), 10000u);
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->Proxied());
  EXPECT_FALSE(seen->ID.empty());

  Result<Connections> after = api_.Connections(Background());
  ASSERT_TRUE(after.has_value());
  // After the 10,000-byte body has passed through the core, the download total must count at least
  // that many bytes.
  EXPECT_GE(after->DownloadTotal, 10000);
}

}  // namespace
}  // namespace velmora::core
