/*
 * Runs Resolver against DocServer, a loopback httplib server whose routes can answer late, answer
 * after another route or not answer at all. Log lines are captured through CaptureSink, so each
 * test checks both the result and what was logged. The ResolverTest fixture gives every test its
 * own data directory and a client whose phases all use time_limit_, which also becomes the
 * resolver's deadline. Documents are sealed in-process with SealDoc under kKeyText, and one test
 * seals with the built tool to show that both sides agree.
 */
#include "endpoint/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/child_process.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace velmora::endpoint {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The key text that every sealed document and every test resolver uses; a document sealed under
// any other key text must fail to open.
constexpr std::string_view kKeyText = "c2VjcmV0LWtleS1mb3ItdGVzdHMtb25seS0zMi1ieXQ=";

// Serves documents on loopback. A route may wait until another route has
// been answered (to fix which source finishes first) or hang until the
// server is torn down.
class DocServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::string after;  // answer only once this path was answered, a while later
    bool hang = false;
  };

  // Binding first gives port_ before listen_after_bind starts serving on the thread.
  DocServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // released_ is set and broadcast before stop(), so handlers parked on hang or after can return
  // and the server thread can be joined.
  ~DocServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  // Replaces any earlier route for the path, so a test can turn a good source into a failing one
  // between resolves.
  void Set(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
  }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // User-Agent and Cache-Control of every request, in arrival order.
  std::vector<std::pair<std::string, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    seen_.emplace_back(req.get_header_value("User-Agent"), req.get_header_value("Cache-Control"));
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      res.status = 404;
      return;
    }
    // The route is copied because the waits below release mu_, and during them Set may replace the
    // map entry.
    Route route = it->second;
    if (route.hang) cv_.wait(lock, [&] { return released_; });
    // An after route first waits for the named path to be answered; only teardown cuts either wait
    // short.
    if (!route.after.empty()) {
      cv_.wait(lock, [&] { return released_ || answered_.contains(route.after); });
      // Leaves the other source's task ample time to store its result.
      cv_.wait_for(lock, 1s, [&] { return released_; });
    }
    res.status = route.status;
    res.set_content(route.body, "application/json");
    answered_.insert(req.path);
    lock.unlock();
    cv_.notify_all();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, Route> routes_;
  std::set<std::string> answered_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Log lines come from concurrent fetch tasks, so both methods lock.
class CaptureSink : public log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A failed Seal fails the calling test and yields an empty body.
std::string SealDoc(std::string_view payload, int64_t t, std::span<const uint8_t> fingerprint = {}) {
  auto doc = Seal(payload, t, DeriveKey(kKeyText, fingerprint));
  EXPECT_TRUE(doc.has_value()) << doc.error().Message();
  return doc.value_or("");
}

// fmt doubles the braces to print literal ones, so the result is {"api":[api],"sub":[]}.
std::string PayloadWithAPI(std::string_view api) { return fmt::format(R"({{"api":["{}"],"sub":[]}})", api); }

class ResolverTest : public ::testing::Test {
 protected:
  // The directory is named after the test and emptied first, so leftovers from an earlier run
  // cannot serve as a cache.
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           fmt::format("endpoint-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each resolver gets its own client, keeping ClientOptionsFor's no-reuse and no-proxy settings
  // but with every phase set to time_limit_. NewResolver takes that total time-out as its
  // deadline, so setting time_limit_ before Make changes T.
  std::unique_ptr<Resolver> Make(std::vector<std::string> sources, std::string fingerprint = "",
                                 std::vector<std::string> fallback = {"https://fallback.example"}) {
    http::ClientOptions opts = ClientOptionsFor(sources.size());
    opts.connect_timeout = opts.tls_handshake_timeout = opts.response_header_timeout = opts.total_timeout = time_limit_;
    return NewResolver(ResolverOptions{
        .sources = std::move(sources),
        .fallback_hosts = std::move(fallback),
        .key_text = std::string(kKeyText),
        .fingerprint = std::move(fingerprint),
        .data_dir = dir_.string(),
        .http = std::make_shared<const http::Client>(opts),
        .logger = log::Logger(sink_, log::Level::Debug),
    });
  }
  std::string CachePath() const { return (dir_ / "endpoints.json").string(); }
  void WriteCache(std::string_view content) const { std::ofstream(CachePath(), std::ios::binary) << content; }
  std::vector<std::string> Logs() { return sink_->Lines(); }

  std::filesystem::path dir_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  // 10 s is well above any normal loopback answer; tests that rely on the deadline lower it.
  std::chrono::milliseconds time_limit_ = 10s;
  // Declared last so it is destroyed first, which releases parked handlers before the sink and the
  // directory go.
  DocServer server_;
};

TEST_F(ResolverTest, NewestStampWinsAndEqualStampsGoToTheFirstToFinish) {
  struct Case {
    const char* name;
    int64_t first_t;
    int64_t second_t;
    std::string want_api;
  };
  const Case cases[] = {
      {"older answers first", 100, 200, "https://second.example"},
      {"newer answers first", 200, 100, "https://first.example"},
      {"equal stamps", 150, 150, "https://first.example"},
  };
  // Paths carry both stamps so each case gets fresh routes. answered_ outlives the case, and a
  // reused first path would let the after wait pass at once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = fmt::format("/first-{}-{}", c.first_t, c.second_t);
    std::string second = fmt::format("/second-{}-{}", c.first_t, c.second_t);
    server_.Set(first, {.body = SealDoc(PayloadWithAPI("https://first.example"), c.first_t)});
    // The second route answers only after the first, so the first task always stores its result
    // first. 100 then 200 gives second, 200 then 100 keeps first, and 150 then 150 keeps first
    // because only a newer stamp replaces.
    server_.Set(second, {.body = SealDoc(PayloadWithAPI("https://second.example"), c.second_t), .after = first});
    // The slower source is listed first so that list order cannot pass for finishing order.
    Result got = Make({server_.Url(second), server_.Url(first)})->Resolve(Background());
    EXPECT_EQ(got.Source, kSourceRemote);
    EXPECT_THAT(got.endpoints.APIHosts, ElementsAre(c.want_api));
  }
}

TEST_F(ResolverTest, SilentSourceDoesNotHoldBackAnAnswer) {
  // A 1 s time limit is the deadline for all sources, so the hanging request is cut off then and
  // the good answer is returned.
  time_limit_ = 1s;
  server_.Set("/good", {.body = SealDoc(PayloadWithAPI("https://good.example"), 7)});
  server_.Set("/silent", {.hang = true});
  auto resolver = Make({server_.Url("/silent"), server_.Url("/good")});
  // The silent source hangs until the server is torn down, far beyond T.
  auto pending = std::async(std::launch::async, [&] { return resolver->Resolve(Background()); });
  // The 60 s wait turns a hang into a test failure instead of a stuck run.
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  Result got = pending.get();
  EXPECT_EQ(got.Source, kSourceRemote);
  EXPECT_THAT(got.endpoints.APIHosts, ElementsAre("https://good.example"));
  // The cut-off request is logged as a fetch failure that names the silent source.
  EXPECT_THAT(Logs(), Contains(AllOf(HasSubstr("下发源拉取失败"), HasSubstr("/silent"))));
}

TEST_F(ResolverTest, RemoteResultIsCachedAndServesWhenSourcesFail) {
  // Whitespace around hosts and the notice is trimmed and blank hosts are dropped. A missing sub
  // list reads as empty, and an update whose url is empty is dropped.
  server_.Set("/doc", {.body = SealDoc(
                           R"({"api":[" https://a.example ","  "],"notice":" hi ",
                               "update":{"version":"1.2.0","url":"","force":true}})",
                           42)});
  Result got = Make({server_.Url("/doc")})->Resolve(Background());
  ASSERT_EQ(got.Source, kSourceRemote);
  EXPECT_THAT(got.endpoints.APIHosts, ElementsAre("https://a.example"));
  EXPECT_THAT(got.endpoints.SubHosts, IsEmpty());
  EXPECT_EQ(got.endpoints.Notice, "hi");
  EXPECT_FALSE(got.endpoints.Update.has_value()) << "an update without a url is no update";
  EXPECT_EQ(got.endpoints.IssuedAt, 42);

  // Only the owner read and write bits remain, matching the 0600 mode that Save asks for.
  auto perms = std::filesystem::status(CachePath()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The request tells nothing about the client and asks past any cache.
  auto seen = server_.Seen();
  ASSERT_FALSE(seen.empty());
  const auto& [agent, cache_control] = seen.back();
  EXPECT_THAT(agent, HasSubstr("curl"));
  EXPECT_THAT(agent, Not(HasSubstr("Velmora")));
  EXPECT_THAT(agent, Not(HasSubstr("Corvane")));
  EXPECT_EQ(cache_control, "no-cache");

  // With the source now failing, a new resolver over the same directory must return exactly what
  // the first one cached.
  server_.Set("/doc", {.status = 503});
  Result cached = Make({server_.Url("/doc")})->Resolve(Background());
  EXPECT_EQ(cached.Source, kSourceCache);
  EXPECT_EQ(cached.endpoints, got.endpoints);
  EXPECT_THAT(Logs(), Contains(AllOf(HasSubstr("下发源返回非 2xx"), HasSubstr("status=503"))));
  EXPECT_THAT(Logs(), Contains(HasSubstr("所有 OSS 源不可用，改用本地缓存")));
  EXPECT_TRUE(std::filesystem::exists(CachePath()));
}

TEST_F(ResolverTest, RejectedDocumentsAreLoggedAndSkipped) {
  Key other = DeriveKey("another key", {});
  // Builds a version 1 envelope around any bytes, so the ciphertext checks can be reached with
  // content Seal would never produce.
  auto raw = [](std::string_view body) {
    return fmt::format(R"({{"v":1,"t":5,"d":"{}"}})", EncodeBase64(body));
  };
  struct Case {
    const char* name;
    DocServer::Route route;
    std::string want_log;
  };
  // Each case fails at a different step, from the outer envelope through decryption to the
  // payload, and each must leave only the fallback host.
  const Case cases[] = {
      {"version 2", {.body = R"({"v":2,"t":1,"d":"AAAA"})"}, "下发文件格式版本不支持"},
      {"no version", {.body = R"({"t":1,"d":"AAAA"})"}, "got=null"},
      {"outer not JSON", {.body = "<html>"}, "下发文件外层无法解析"},
      {"empty ciphertext", {.body = R"({"v":1,"t":1,"d":""})"}, "下发文件没有密文"},
      {"28 bytes", {.body = raw(std::string(28, 'x'))}, "endpoint: 密文长度不足"},
      {"other key",
       {.body = Seal(PayloadWithAPI("https://x.example"), 1, other).value_or("")},
       "下发文件解密失败（密钥不对或内容被篡改）"},
      {"plaintext not JSON",
       {.body = raw(EncryptRaw("not json", DeriveKey(kKeyText, {})).value_or(""))},
       "下发文件明文无法解析"},
      {"only blank api",
       {.body = raw(EncryptRaw(R"({"api":[" ",""]})", DeriveKey(kKeyText, {})).value_or(""))},
       "下发文件里没有面板域名"},
      {"not found", {.status = 404}, "status=404"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path, so its log line can be told apart from those of earlier cases.
    std::string path = fmt::format("/bad-{}", n++);
    server_.Set(path, c.route);
    Result got = Make({server_.Url(path)})->Resolve(Background());
    EXPECT_EQ(got.Source, kSourceFallback);
    EXPECT_THAT(got.endpoints.APIHosts, ElementsAre("https://fallback.example"));
    EXPECT_THAT(Logs(), Contains(AllOf(HasSubstr(c.want_log), HasSubstr(path), HasSubstr("level=WARN"))));
  }
  // The version log line carries both the found value 2 and the expected 1.
  EXPECT_THAT(Logs(), Contains(AllOf(HasSubstr("下发文件格式版本不支持"), HasSubstr("got=2"), HasSubstr("want=1"))));
  EXPECT_FALSE(std::filesystem::exists(CachePath())) << "nothing good came, nothing may be cached";
}

TEST_F(ResolverTest, BadSourceURLIsSkipped) {
  server_.Set("/doc", {.body = SealDoc(PayloadWithAPI("https://a.example"), 3)});
  // An unparsable source is dropped, while the other source still resolves.
  Result got = Make({"not a url", server_.Url("/doc")})->Resolve(Background());
  EXPECT_EQ(got.Source, kSourceRemote);
  EXPECT_THAT(Logs(), Contains(AllOf(HasSubstr("下发源地址无效"), HasSubstr("not a url"))));
}

TEST_F(ResolverTest, FingerprintIsMixedIntoTheKey) {
  // The same three bytes appear as AB:CD:01 and as abcd01 in the settings below, and both forms
  // must open /fp.
  const std::vector<uint8_t> fp = {0xAB, 0xCD, 0x01};
  server_.Set("/fp", {.body = SealDoc(PayloadWithAPI("https://fp.example"), 9, fp)});
  server_.Set("/plain", {.body = SealDoc(PayloadWithAPI("https://plain.example"), 9)});
  struct Case {
    const char* setting;
    const char* path;
    std::string_view want_source;
  };
  // A missing fingerprint cannot open a document sealed with one, and a fingerprint cannot open a
  // document sealed without one; both cases fall back.
  const Case cases[] = {
      {"AB:CD:01", "/fp", kSourceRemote},
      {"abcd01", "/fp", kSourceRemote},
      {"", "/fp", kSourceFallback},
      {"abcd01", "/plain", kSourceFallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + c.path);
    // Removing the cache keeps a success from an earlier case from turning a later failure into a
    // cache hit.
    std::filesystem::remove(CachePath());
    EXPECT_EQ(Make({server_.Url(c.path)}, c.setting)->Resolve(Background()).Source, c.want_source);
  }
}

TEST_F(ResolverTest, OddDigitFingerprintIsIgnoredWithAnErrorLine) {
  server_.Set("/plain", {.body = SealDoc(PayloadWithAPI("https://plain.example"), 9)});
  // AB:C has an odd number of digits, so no fingerprint is bound and the document sealed without
  // one still opens.
  Result got = Make({server_.Url("/plain")}, "AB:C")->Resolve(Background());
  EXPECT_EQ(got.Source, kSourceRemote);
  EXPECT_THAT(Logs(), Contains(AllOf(HasSubstr("level=ERROR"), HasSubstr("签名指纹不是合法十六进制，本次不绑定签名"),
                                     HasSubstr("err="))));
}

TEST_F(ResolverTest, CacheFileForms) {
  struct Case {
    const char* name;
    std::string content;
    std::string_view want_source;
    std::string want_log;
  };
  // The mark case shows the BOM is stripped before parsing. An empty api_hosts list falls back
  // without a damage line, while broken JSON and a string where a list is wanted both log the
  // damage.
  const Case cases[] = {
      {"with byte-order mark", "\xEF\xBB\xBF{\"api_hosts\":[\"https://c.example\"],\"sub_hosts\":[],\"issued_at\":4}",
       kSourceCache, "所有 OSS 源不可用，改用本地缓存"},
      {"empty api_hosts", R"({"api_hosts":[],"sub_hosts":["s.example"],"issued_at":4})", kSourceFallback,
       "本地也没有缓存，退回编译期兜底域名"},
      {"damaged", R"({"api_hosts":["https://c.example")", kSourceFallback, "缓存内容损坏，忽略"},
      {"wrong types", R"({"api_hosts":"https://c.example"})", kSourceFallback, "缓存内容损坏，忽略"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteCache(c.content);
    // /missing has no route, so the remote step always fails with 404 and only the cache decides.
    Result got = Make({server_.Url("/missing")})->Resolve(Background());
    EXPECT_EQ(got.Source, c.want_source);
    if (c.want_source == kSourceCache) {
      EXPECT_THAT(got.endpoints.APIHosts, ElementsAre("https://c.example"));
    }
    EXPECT_THAT(Logs(), Contains(HasSubstr(c.want_log)));
    EXPECT_TRUE(std::filesystem::exists(CachePath())) << "the cache file is never deleted";
  }
}

TEST_F(ResolverTest, NothingConfiguredFallsBack) {
  // With no sources the remote step is skipped, and the fallback hosts come back in order with
  // IssuedAt 0.
  Result with_hosts = Make({}, "", {"https://f1.example", "https://f2.example"})->Resolve(Background());
  EXPECT_EQ(with_hosts.Source, kSourceFallback);
  EXPECT_THAT(with_hosts.endpoints.APIHosts, ElementsAre("https://f1.example", "https://f2.example"));
  EXPECT_EQ(with_hosts.endpoints.IssuedAt, 0);
  EXPECT_THAT(Logs(), Contains(AllOf(HasSubstr("本地也没有缓存，退回编译期兜底域名"), HasSubstr("hosts=2"))));

  // No sources, no data directory and no fallback hosts still yield a result, one with no hosts at
  // all.
  Result bare = NewResolver({.logger = log::Logger(sink_, log::Level::Debug)})->Resolve(Background());
  EXPECT_EQ(bare.Source, kSourceFallback);
  EXPECT_THAT(bare.endpoints.APIHosts, IsEmpty());
}

// The operator's tool and the client share the document code; this checks
// the built tool's real output, as the operator would publish it.
TEST_F(ResolverTest, DocumentSealedByTheToolResolves) {
  const std::string payload = R"({"api":["https://tool.example"],"sub":["s.example"],"notice":"n"})";
  // bash receives seal as $0, then the payload, tool path, key text and fingerprint as $1 to $4.
  // printf '%s' pipes the payload as is, with no trailing newline.
  platform::ProcessOptions run{
      .program = "bash",
      .args = {"-c", R"(printf '%s' "$1" | "$2" seal --key "$3" --fingerprint "$4" --issued-at 321)", "seal",
               payload, ENDPOINT_DOC_BIN, std::string(kKeyText), "01:02"},
      .search_path = true,
      .output = platform::ProcessOptions::Output::kPipe,
  };
  auto sealed = platform::RunAndCollect(Background(), run);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  ASSERT_TRUE(sealed->status.Success()) << sealed->output;

  server_.Set("/tool", {.body = sealed->output});
  // 0102 is the fingerprint the tool was given as 01:02, written without separators.
  Result got = Make({server_.Url("/tool")}, "0102")->Resolve(Background());
  EXPECT_EQ(got.Source, kSourceRemote);
  EXPECT_THAT(got.endpoints.APIHosts, ElementsAre("https://tool.example"));
  EXPECT_THAT(got.endpoints.SubHosts, ElementsAre("s.example"));
  EXPECT_EQ(got.endpoints.IssuedAt, 321);
}

TEST(ResolverSettings, TimeLimitDependsOnTheNumberOfSources) {
  EXPECT_EQ(ClientOptionsFor(1).total_timeout, 12s);
  EXPECT_EQ(ClientOptionsFor(2).total_timeout, 6s);
  EXPECT_FALSE(ClientOptionsFor(2).keep_alive);
  EXPECT_TRUE(ClientOptionsFor(2).proxy.empty());
  // Without a given client, the resolver's deadline follows the same rule as ClientOptionsFor.
  EXPECT_EQ(NewResolver({.sources = {"https://a/x", "https://b/x"}})->time_limit(), 6s);
}

}  // namespace
}  // namespace velmora::endpoint
