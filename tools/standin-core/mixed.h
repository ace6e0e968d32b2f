// The mixed listener: HTTP CONNECT, plain HTTP proxy requests and SOCKS5 /
// SOCKS4(a) on one port, routed by the engine and counted per connection.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "engine.h"

namespace standin {

// The local address that outgoing connections through a node leave from.
struct Egress {
  bool set = false;
  sockaddr_storage addr{};
  socklen_t len = 0;
};
// Reads STANDIN_EGRESS_ADDR; false with a reason when it is not an IP literal.
bool EgressFromEnv(Egress& out, std::string& err);

// A connected socket or -1 with the reason. Waits at most timeout_ms.
int DialTCP(const std::string& host, int port, const Egress* egress, int timeout_ms, std::string& err,
            std::string* remote_ip = nullptr);

class MixedListener {
 public:
  // Binds host:port ("" or "*" = all interfaces); err on failure.
  static std::unique_ptr<MixedListener> Listen(Engine& engine, const Egress& egress, const std::string& host, int port,
                                               std::string& err);
  ~MixedListener();
  int port() const { return port_; }
  std::string address() const { return address_; }

 private:
  MixedListener(Engine& e, const Egress& g) : engine_(e), egress_(g) {}
  void AcceptLoop();
  void Serve(int fd, std::string peer_ip, int peer_port);

  Engine& engine_;
  Egress egress_;
  int fd_ = -1;
  int port_ = 0;
  std::string address_;
  std::thread thread_;
};

}  // namespace standin
