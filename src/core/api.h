// Client of the proxy core's REST controller on loopback.
//
// Threading: one API lives for the whole client. SetEndpoint and Clear may
// race with requests from any number of threads; a request reads the
// endpoint once, when it is built. The HTTP clients are shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"

namespace velmora::core {

inline const Error kErrNotRunning = Error::New("core: 内核未运行");

struct TUN {
  bool Enable = false;
  std::string Device;
  std::string Stack;
};

struct Configs {
  int Port = 0;
  int SocksPort = 0;
  int MixedPort = 0;
  std::string Mode;
  ::velmora::core::TUN TUN;
};

struct Node {
  std::string Name;
  std::string Type;
  std::optional<int> DelayMs;  // the last measured delay; none before any test
  bool Alive = true;

  // Worth offering for selection: alive and not known to fail.
  bool Usable() const { return Alive && (!DelayMs || *DelayMs > 0); }
};

struct Group {
  std::string Name;
  std::string Now;
  std::vector<Node> Nodes;
};

struct Connection {
  std::string ID;
  int64_t Upload = 0;
  int64_t Download = 0;
  std::string Node;  // the leaf outbound; empty when the core gave no chain

  // Traffic that went through a node rather than a built-in outbound.
  bool Proxied() const;
};

struct Connections {
  int64_t UploadTotal = 0;
  int64_t DownloadTotal = 0;
  std::vector<Connection> Items;
};

class API {
 public:
  // delay_test_url: the 204 address for Delay; empty means the build setting.
  explicit API(log::Logger logger = {}, std::string delay_test_url = "");

  void SetEndpoint(int port, std::string secret);
  // Forgets the endpoint; requests then fail at once with kErrNotRunning.
  void Clear();

  Result<::velmora::core::Configs> Configs(const Context& ctx) const;
  // mode is one of the fixed routing modes ("rule", "global").
  Error SetMode(const Context& ctx, std::string_view mode) const;
  // The group the user picks nodes in; nullopt (no error) when the core has
  // no selector group.
  Result<std::optional<Group>> MainGroup(const Context& ctx) const;
  Error Select(const Context& ctx, std::string_view group, std::string_view name) const;
  Error BindGlobalTo(const Context& ctx, std::string_view name) const;
  // Milliseconds, or nullopt on any failure or a non-positive answer. A zero
  // or negative timeout means 3 s.
  std::optional<int> Delay(const Context& ctx, std::string_view name, Duration timeout) const;
  Result<::velmora::core::Connections> Connections(const Context& ctx) const;

 private:
  struct Endpoint {
    int port = 0;
    std::string secret;
  };
  Result<http::Request> newRequest(std::string method, std::string_view path, std::string body) const;
  Result<http::Response> send(const Context& ctx, const http::Client& client, std::string method, std::string_view path,
                              std::string body, std::string_view shown_path) const;
  Result<std::string> doJSON(const Context& ctx, const http::Client& client, std::string_view path,
                             std::string_view shown_path) const;
  Error doNoContent(const Context& ctx, std::string method, std::string_view path, std::string body,
                    std::string_view shown_path) const;

  mutable std::shared_mutex mu_;
  Endpoint endpoint_;
  http::Client http_;
  http::Client slowHTTP_;
  log::Logger log_;
  std::string delay_url_;
};

}  // namespace velmora::core
