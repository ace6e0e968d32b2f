// The stand-in core as the supervisor sees it: its configuration check on
// what Rewrite produces and on broken files, and what it does with the
// environment it is given.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>

#include "base/http.h"
#include "core/api.h"
#include "core/core_testing.h"
#include "core/rewrite.h"
#include "core/server_testing.h"
#include "core/subscription_sample.h"
#include "platform/child_process.h"
#include "platform/net.h"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

// Runs the core binary with the same -d/-f/-t arguments the supervisor uses for its check, using
// the file's directory as home, and collects the piped output within a 60-second deadline. If the
// run itself fails, that is recorded as a test failure and an empty RunResult is returned, so
// callers can still compare its fields.
platform::RunResult Check(const std::filesystem::path& file) {
  platform::ProcessOptions o;
  o.program = VELMORA_STANDIN_CORE;
  o.args = {"-d", file.parent_path().string(), "-f", file.string(), "-t"};
  o.output = platform::ProcessOptions::Output::kPipe;
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  Result<platform::RunResult> r = platform::RunAndCollect(ctx, o);
  // Releases the timeout context as soon as the run returns.
  cancel();
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or(platform::RunResult{});
}

// Rewrites the same sample twice, once without adapter options and once with DefaultTUNOptions,
// and each result must pass the check. The output must be exactly the success line and nothing
// else.
TEST(StandinCheckTest, AcceptsRewrittenSubscriptions) {
  auto dir = testing::FreshDir("standin-check-ok");
  // 400 proxies and 3000 rules, so every group lists hundreds of members.
  const std::string sub = testing::SampleSubscription(400, 3000);
  DNSRelayOptions relay{.Server = "10.0.0.5", .Port = 1080, .User = "u", .Pass = "p", .DNS = "8.8.8.8:53"};
  for (bool tun : {false, true}) {
    SCOPED_TRACE(tun ? "adapter mode" : "proxy mode");
    Result<std::string> out =
        Rewrite(sub, "127.0.0.1:9090", "s", 7890, tun ? std::optional(DefaultTUNOptions()) : std::nullopt, relay);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    auto file = dir / "config.yaml";
    // The temporary ofstream is destroyed at the end of this statement, so the file is flushed and
    // closed before Check runs; both passes overwrite the same path.
    std::ofstream(file) << *out;
    platform::RunResult r = Check(file);
    EXPECT_TRUE(r.status.Success()) << r.output;
    // Exact equality, so any warning or extra log line printed during the check fails the test.
    EXPECT_EQ(r.output, fmt::format("configuration file {} test is successful\n", file.string()));
  }
}

// Each case writes a small YAML file and expects exit code 1, an error-level log line, the case's
// reason text somewhere in the output, and the failure line as the very last output.
TEST(StandinCheckTest, RejectsBrokenConfigurations) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string reason;  // part of the error line's message
  };
  // The cases cover parse failures (malformed text, a root that is a list), names that groups or
  // rules refer to but that do not exist, and ports that are missing, beyond the port range
  // (70000) or not numbers.
  const Case cases[] = {
      {"malformed", "proxies: [a\n", "yaml: line"},
      {"root is a list", "- a\n- b\n", "not a mapping"},
      {"unknown group member", "proxy-groups:\n  - {name: G, type: select, proxies: [Nope]}\n", "'Nope' not found"},
      {"proxy without port", "proxies:\n  - {name: A, type: ss, server: a.example}\n", "missing port"},
      {"port out of range", "proxies:\n  - {name: A, type: ss, server: a.example, port: 70000}\n", "invalid port"},
      {"mixed port not a number", "mixed-port: seven\n", "invalid port"},
      {"rule to nowhere", "rules:\n  - MATCH,Nowhere\n", "proxy [Nowhere] not found"},
  };
  auto dir = testing::FreshDir("standin-check-bad");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir / "config.yaml";
    std::ofstream(file) << c.yaml;
    platform::RunResult r = Check(file);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.output.find("level=error msg="), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    // ends_with puts the failure line after everything else, including the error line found above.
    EXPECT_TRUE(r.output.ends_with(fmt::format("configuration file {} test failed\n", file.string()))) << r.output;
  }
}

// Traffic through a node leaves from the egress address and DIRECT traffic
// from the machine's own, so an echo service sees the exit change.
TEST(StandinCheckTest, EgressAddressAndAdapterFromEnvironment) {
  // Replies with the remote address of each request, which is the source address the connection
  // came from.
  testing::BackgroundServer echo([](httplib::Server& s) {
    s.Get("/ip",
          [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.remote_addr, "text/plain"); });
  });
  const int echo_port = echo.port();

  auto dir = testing::FreshDir("standin-egress");
  // Ports for the controller and the mixed listener, both written into the config below.
  int controller = platform::FreeLoopbackPort().value();
  int mixed = platform::FreeLoopbackPort().value();
  // Doubled braces are fmt escapes for literal YAML flow-mapping braces. The only rule sends
  // everything to the select group Proxy, whose first member is Exit, and the first request is
  // expected to leave through it.
  std::ofstream(dir / "config.yaml") << fmt::format(
      "mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: s\ntun: {{enable: true, stack: gvisor}}\n"
      "proxies:\n  - {{name: Exit, type: trojan, server: 127.0.0.1, port: 1, password: p}}\n"
      "proxy-groups:\n  - {{name: Proxy, type: select, proxies: [Exit, DIRECT]}}\nrules:\n  - MATCH,Proxy\n",
      mixed, controller);
  platform::ProcessOptions o;
  o.program = "/usr/bin/env";
  // /usr/bin/env sets the two variables only in the core's environment. STANDIN_EGRESS_ADDR is the
  // address the echo server should see for node traffic, and STANDIN_TUN=ok goes with the tun
  // section, so the adapter is expected to be reported as enabled.
  o.args = {"STANDIN_EGRESS_ADDR=127.0.0.2", "STANDIN_TUN=ok", VELMORA_STANDIN_CORE, "-d", dir.string()};
  auto core = platform::ChildProcess::Start(o);
  ASSERT_TRUE(core.has_value()) << core.error().Message();
  // Polls until the controller port accepts connections; the API calls below need it up.
  ASSERT_TRUE(testing::WaitFor([&] { return platform::DialLoopback(controller, 1s); }));

  API api;
  // The secret "s" matches the secret line in the config.
  api.SetEndpoint(controller, "s");
  Result<Configs> cfg = api.Configs(Background());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_TRUE(cfg->TUN.Enable);

  // Requests go through the mixed port as an HTTP proxy, so the core picks the exit.
  http::Client through(http::ClientOptions{.total_timeout = 20s, .proxy = fmt::format("http://127.0.0.1:{}", mixed)});
  auto exit_ip = [&] {
    Result<http::Response> r =
        through.Do(Background(), http::Request{.url = fmt::format("http://127.0.0.1:{}/ip", echo_port)});
    // On failure the error message is returned in place of the body, so the EXPECT_EQ below shows
    // why the request failed.
    return r ? r->body : r.error().Message();
  };
  EXPECT_EQ(exit_ip(), "127.0.0.2");
  // A falsy result from Select means no error. Switching Proxy to DIRECT makes the next request
  // leave from the machine's own address, 127.0.0.1.
  ASSERT_FALSE(api.Select(Background(), "Proxy", "DIRECT"));
  EXPECT_EQ(exit_ip(), "127.0.0.1");
}

// An adapter error is injected through STANDIN_TUN_ERROR. The core must still bring up its
// controller, report the adapter as off, and log the injected text as an error line.
TEST(StandinCheckTest, AdapterFailureIsLoggedAndReportedOff) {
  auto dir = testing::FreshDir("standin-tun-error");
  int controller = platform::FreeLoopbackPort().value();
  std::ofstream(dir / "config.yaml") << fmt::format("external-controller: 127.0.0.1:{}\ntun:\n  enable: true\n",
                                                    controller);
  platform::ProcessOptions o;
  o.program = "/usr/bin/env";
  o.args = {"STANDIN_TUN_ERROR=Cannot create a file when that file already exists.", VELMORA_STANDIN_CORE, "-d",
            dir.string()};
  o.output = platform::ProcessOptions::Output::kPipe;
  auto core = platform::ChildProcess::Start(o);
  ASSERT_TRUE(core.has_value()) << core.error().Message();
  ASSERT_TRUE(testing::WaitFor([&] { return platform::DialLoopback(controller, 1s); }));
  API api;
  // The config sets no secret, so an empty one is used.
  api.SetEndpoint(controller, "");
  Result<Configs> cfg = api.Configs(Background());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_FALSE(cfg->TUN.Enable);

  (*core)->Kill();
  std::string out;
  char buf[4096];
  while (true) {
    Result<size_t> n = (*core)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  // A raw string, so the quotes around the message match the way the core prints them.
  EXPECT_NE(
      out.find(R"(level=error msg="Start TUN listening error: Cannot create a file when that file already exists.")"),
      std::string::npos)
      << out;
}

}  // namespace
}  // namespace velmora::core
