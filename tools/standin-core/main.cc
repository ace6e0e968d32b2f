// standin-core: a small proxy core for tests and demos on Linux. It honours
// the command line, configuration keys, output lines and REST controller the
// client relies on, and forwards real traffic through its mixed port.
//
//   standin-core -d DIR [-f FILE] [-t]
//
// Environment (see README.md):
//   STANDIN_EGRESS_ADDR  local IP that traffic through a node leaves from
//   STANDIN_TUN=ok       pretend the virtual adapter came up
//   STANDIN_TUN_ERROR    reason logged when the adapter fails
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "config.h"
#include "controller.h"
#include "engine.h"
#include "logfmt.h"
#include "mixed.h"

namespace standin {
namespace {

struct Args {
  std::string dir = ".";
  std::string file;
  bool test = false;
};

std::optional<Args> ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view s = argv[i];
    if ((s == "-d" || s == "-f") && i + 1 < argc) {
      (s == "-d" ? a.dir : a.file) = argv[++i];
    } else if (s == "-t") {
      a.test = true;
    } else if (s == "-v") {
      Print("Mihomo Meta v1.19.30-standin linux amd64");
      std::exit(0);
    } else {
      return std::nullopt;
    }
  }
  if (a.file.empty()) a.file = a.dir + "/config.yaml";
  return a;
}

velmora::Result<Config> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return velmora::Fail(velmora::Error::New(fmt::format("open {}: no such file or directory", path)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseConfig(ss.str());
}

// Only loopback may reach the controller: it can switch every connection.
bool IsLoopbackHost(const std::string& h) { return h == "127.0.0.1" || h == "localhost" || h == "::1"; }

bool SplitController(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = addr.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::atoi(p.c_str());
  return port <= 65535;
}

int Run(const Args& args) {
  auto begin = std::chrono::steady_clock::now();
  if (args.test) {
    velmora::Result<Config> cfg = Load(args.file);
    if (!cfg) {
      Err(cfg.error().Message());
      Print(fmt::format("configuration file {} test failed", args.file));
      return 1;
    }
    Print(fmt::format("configuration file {} test is successful", args.file));
    return 0;
  }

  // Signals are taken by sigwait below, never by a handler on a random thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Info("Start initial configuration in progress");
  velmora::Result<Config> loaded = Load(args.file);
  if (!loaded) {
    Log(Level::Fatal, fmt::format("Parse config error: {}", loaded.error().Message()));
    return 1;
  }
  Egress egress;
  if (std::string err; !EgressFromEnv(egress, err)) {
    Log(Level::Fatal, err);
    return 1;
  }
  Engine engine(std::move(*loaded));
  const Config& cfg = engine.config();

  Status status;
  std::vector<std::unique_ptr<MixedListener>> listeners;
  std::string listen_host = cfg.allow_lan ? cfg.bind_address : "127.0.0.1";
  struct Want {
    int port;
    int* status;
    const char* name;
  };
  // Every HTTP or SOCKS listener is served by the same sniffing handler.
  for (Want w : {Want{cfg.mixed_port, &status.mixed_port, "Mixed(http+socks)"}, Want{cfg.port, &status.port, "HTTP"},
                 Want{cfg.socks_port, &status.socks_port, "SOCKS"}}) {
    if (w.port == 0) continue;
    std::string err;
    auto l = MixedListener::Listen(engine, egress, listen_host, w.port, err);
    if (!l) {
      Err(fmt::format("Start {} server error: {}", w.name, err));
      continue;
    }
    *w.status = l->port();
    Info(fmt::format("{} proxy listening at: {}", w.name, l->address()));
    listeners.push_back(std::move(l));
  }
  for (auto [port, name] : {std::pair{cfg.redir_port, "Redir"}, std::pair{cfg.tproxy_port, "TProxy"}}) {
    if (port != 0) Err(fmt::format("Start {} server error: not supported by this core", name));
  }

  if (cfg.tun_enable) {
    const char* ok = std::getenv("STANDIN_TUN");
    if (ok && std::string_view(ok) == "ok") {
      status.tun_enable = true;
      status.tun_device = cfg.tun_device.empty() ? "Meta" : cfg.tun_device;
      status.tun_stack = cfg.tun_stack.empty() ? "gVisor" : cfg.tun_stack;
      Info(
          fmt::format("[TUN] Tun adapter listening at: {}({}), mtu: 9000, "
                      "auto route: true, ip stack: {}",
                      status.tun_device, "198.18.0.1/30", status.tun_stack));
    } else {
      const char* why = std::getenv("STANDIN_TUN_ERROR");
      Err(fmt::format("Start TUN listening error: {}",
                      why && *why ? why : "configure tun interface: operation not permitted"));
    }
  }

  std::unique_ptr<Controller> controller;
  if (!cfg.controller.empty()) {
    std::string host;
    int port = 0;
    if (!SplitController(cfg.controller, host, port)) {
      Err(fmt::format("External controller listen error: invalid address {}", cfg.controller));
    } else if (!IsLoopbackHost(host)) {
      Err(
          fmt::format("External controller listen error: {} is not a loopback "
                      "address; refused",
                      cfg.controller));
    } else {
      std::string err;
      controller = Controller::Start(engine, egress, status, host, port, err);
      if (controller) {
        Info(fmt::format("RESTful API listening at: {}", cfg.controller));
      } else {
        Err(fmt::format("External controller listen error: {}", err));
      }
    }
  }

  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  Info(fmt::format("Initial configuration complete, total time: {}ms", took.count()));

  int sig = 0;
  sigwait(&stop, &sig);
  Warn("received signal, shutting down");
  // Open connections are ended by the process exit; waiting on their peers
  // could hold the stop up indefinitely.
  controller.reset();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
  std::optional<standin::Args> args = standin::ParseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: standin-core -d DIR [-f FILE] [-t]\n");
    return 2;
  }
  return standin::Run(*args);
}
