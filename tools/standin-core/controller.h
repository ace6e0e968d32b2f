// The REST controller, answering as the real core does: JSON bodies, errors
// as {"message": …}, and the Bearer secret checked on every request.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "engine.h"
#include "mixed.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace standin {

// What is really running, for GET /configs.
struct Status {
  int port = 0, socks_port = 0, redir_port = 0, tproxy_port = 0, mixed_port = 0;
  bool tun_enable = false;
  std::string tun_device, tun_stack;
};

class Controller {
 public:
  // Binds host:port; nullptr with err when that fails.
  static std::unique_ptr<Controller> Start(Engine& engine, const Egress& egress, Status status, const std::string& host,
                                           int port, std::string& err);
  ~Controller();

 private:
  Controller(Engine& e, const Egress& g, Status s);
  void Handle(const httplib::Request& req, httplib::Response& res);
  Engine& engine_;
  Egress egress_;
  Status status_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace standin
