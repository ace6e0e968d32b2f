// An HTTP server on a free loopback port for the length of one test.
#pragma once

#include <httplib.h>

#include <functional>
#include <thread>

namespace velmora::core::testing {

class BackgroundServer {
 public:
  // Routes are set before the server starts; httplib does not allow it after.
  explicit BackgroundServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~BackgroundServer() {
    server_.stop();
    thread_.join();
  }
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace velmora::core::testing
