/*
 * Serves the REST controller through an httplib server bound to one host and port. Start installs
 * a pre-routing check of the Bearer secret and sends every method and path to Handle. Handle
 * matches on the percent-decoded path segments and calls into the shared Engine for proxies,
 * selection, delay samples and connections. Listening runs on its own thread, and the destructor
 * stops the server before joining that thread, so handlers never outlive the Controller they point
 * to.
 */
#include "controller.h"

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/text.h"
#include "logfmt.h"

namespace standin {
namespace {

// Invalid UTF-8 in JSON strings is replaced rather than making dump throw.
void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=utf-8");
}

void Message(httplib::Response& res, int status, std::string_view msg) { Reply(res, status, Json{{"message", msg}}); }

// Sets only the status; the body stays empty.
void NoContent(httplib::Response& res) { res.status = 204; }

// Secrets are compared without an early exit on the first difference.
bool SameSecret(std::string_view a, std::string_view b) {
  // A length mismatch sets diff up front, but the loop still visits every byte of a. The time
  // taken therefore depends on a's length, not on where the first differing byte is.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.empty() ? 1 : b.size())]);
  return diff == 0 && a.size() == b.size();
}

// Path segments of the raw target, each percent-decoded, so names holding
// "/" or "?" survive.
std::vector<std::string> Segments(const std::string& target) {
  // The query is cut at the first literal '?' before splitting, so an encoded "%3F" inside a name
  // is not mistaken for the query start.
  std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  for (const std::string& s : velmora::text::Split(path, "/")) {
    // Empty pieces from leading, trailing or doubled slashes are dropped, so "/proxies/" and
    // "//proxies" both give ["proxies"].
    if (s.empty()) continue;
    // Decoding after the split keeps "%2F" inside one segment, and '+' is left as is. For example
    // "/proxies/a%2Fb/delay?url=x" gives ["proxies", "a/b", "delay"].
    out.push_back(httplib::detail::decode_url(s, false));
  }
  return out;
}

std::optional<int> ParseTimeout(const httplib::Request& req) {
  if (!req.has_param("timeout")) return std::nullopt;
  std::string t = req.get_param_value("timeout");
  // The value must be digits only, at most 9 of them, so it fits an int. "5000" gives 5000, while
  // "-1", "1e3" and "" give nullopt, as does "0" below.
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int v = std::atoi(t.c_str());
  if (v <= 0) return std::nullopt;
  return v;
}

// "http://host[:port]/…" → host and port of the test URL, for DIRECT.
bool URLHostPort(const std::string& url, std::string& host, int& port) {
  std::string lower = velmora::text::ToLowerASCII(url);
  std::string_view rest = url;
  port = 80;
  if (lower.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (lower.starts_with("https://")) {
    rest.remove_prefix(8);
    port = 443;
  } else {
    return false;
  }
  std::string authority(rest.substr(0, rest.find_first_of("/?#")));
  // A ']' marks a bracketed IPv6 literal, whose colons are not a port separator. The default port
  // is then kept and the brackets stay in host.
  if (auto colon = authority.rfind(':'); colon != std::string::npos && authority.find(']') == std::string::npos) {
    // "host:8443" gives 8443. A non-numeric port gives 0, which fails the range check below.
    port = std::atoi(authority.c_str() + colon + 1);
    authority.resize(colon);
  }
  host = authority;
  return !host.empty() && port > 0 && port < 65536;
}

}  // namespace

std::unique_ptr<Controller> Controller::Start(Engine& engine, const Egress& egress, Status status,
                                              const std::string& host, int port, std::string& err) {
  // self is a raw pointer captured by the handlers. It stays valid because the server and its
  // thread belong to this Controller and are stopped in its destructor.
  std::unique_ptr<Controller> c(new Controller(engine, egress, std::move(status)));
  c->server_ = std::make_unique<httplib::Server>();
  httplib::Server& svr = *c->server_;
  Controller* self = c.get();

  // The secret is checked before anything else happens, bodies included.
  svr.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    // The secret is read from the engine's config on every request. An empty secret turns the
    // check off.
    const std::string& secret = self->engine_.config().secret;
    // The header must be exactly "Bearer " followed by the secret.
    if (!secret.empty() && !SameSecret(req.get_header_value("Authorization"), "Bearer " + secret)) {
      Message(res, 401, "Unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // One dispatcher on the raw target: names may hold "/" or "?" encoded.
  httplib::Server::Handler dispatch = [self](const httplib::Request& req, httplib::Response& res) {
    self->Handle(req, res);
  };
  // Every path matches, so routing happens in Handle rather than through httplib patterns.
  svr.Get(".*", dispatch).Put(".*", dispatch).Patch(".*", dispatch).Post(".*", dispatch).Delete(".*", dispatch);

  // On bind failure c is destroyed on return. It has no thread yet, so its destructor only stops
  // the idle server.
  if (!svr.bind_to_port(host, port)) {
    err = fmt::format("listen tcp {}:{}: bind failed", host, port);
    return nullptr;
  }
  // listen_after_bind blocks until the destructor calls stop.
  c->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  return c;
}

void Controller::Handle(const httplib::Request& req, httplib::Response& res) {
  Controller* self = this;
  // Wrapping the routes in a lambda lets each branch end with "return Message(…)" to leave early.
  [&]() -> void {
    std::vector<std::string> seg = Segments(req.target);
    const std::string& m = req.method;
    Engine& e = self->engine_;
    if (seg.size() == 1 && seg[0] == "version" && m == "GET") {
      Reply(res, 200, Json{{"meta", true}, {"version", "v1.19.30-standin"}});
    } else if (seg.size() == 1 && seg[0] == "configs" && m == "GET") {
      // Ports and tun come from the Status snapshot of what is running. allow-lan, bind-address
      // and mode are read from the engine, so a PATCHed mode shows up here.
      const Status& s = self->status_;
      Reply(res, 200,
            Json{{"port", s.port},
                 {"socks-port", s.socks_port},
                 {"redir-port", s.redir_port},
                 {"tproxy-port", s.tproxy_port},
                 {"mixed-port", s.mixed_port},
                 {"allow-lan", e.config().allow_lan},
                 {"bind-address", e.config().bind_address},
                 {"mode", e.mode()},
                 {"log-level", "info"},
                 {"ipv6", false},
                 {"tun", Json{{"enable", s.tun_enable}, {"device", s.tun_device}, {"stack", s.tun_stack}}}});
    } else if (seg.size() == 1 && seg[0] == "configs" && m == "PATCH") {
      Json body = Json::parse(req.body, nullptr, false);
      if (!body.is_object()) return Message(res, 400, "Body invalid");
      // Only "mode" is honoured; other keys are ignored and the reply is still 204. A non-string
      // or unknown mode answers 400 and changes nothing.
      if (body.contains("mode")) {
        std::string mode = body["mode"].is_string() ? NormalizeMode(body["mode"].get<std::string>()) : "";
        if (mode.empty()) return Message(res, 400, "Body invalid");
        e.set_mode(mode);
        Info(fmt::format("Switch to {} mode", mode));
      }
      NoContent(res);
    } else if (seg.size() == 1 && seg[0] == "proxies" && m == "GET") {
      Reply(res, 200, e.ProxiesJson());
    } else if (seg.size() == 2 && seg[0] == "proxies" && m == "GET") {
      if (auto j = e.ProxyJson(seg[1])) {
        Reply(res, 200, *j);
      } else {
        Message(res, 404, "Resource not found");
      }
    } else if (seg.size() == 2 && seg[0] == "proxies" && m == "PUT") {
      Json body = Json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
        return Message(res, 400, "Body invalid");
      }
      switch (e.Select(seg[1], body["name"].get<std::string>())) {
        case Engine::SelectResult::Ok:
          NoContent(res);
          break;
        case Engine::SelectResult::NotFound:
          Message(res, 404, "Resource not found");
          break;
        case Engine::SelectResult::NotSelectable:
          Message(res, 400, "Must be a Selector");
          break;
        case Engine::SelectResult::NoSuchMember:
          Message(res, 400, "Selector update error: proxy not exist");
          break;
      }
    } else if (seg.size() == 3 && seg[0] == "proxies" && seg[2] == "delay" && m == "GET") {
      // The checks run in order: an unknown name gives 404, then a missing or bad timeout or an
      // empty url gives 400, then an unusable url for a direct leaf gives 400.
      std::optional<Engine::Target> t = e.DelayTarget(seg[1]);
      if (!t) return Message(res, 404, "Resource not found");
      std::optional<int> timeout = ParseTimeout(req);
      std::string url = req.get_param_value("url");
      if (!timeout || url.empty()) {
        return Message(res, 400, "Body invalid");
      }
      std::string host = t->server;
      int port = t->port;
      // An empty server means the leaf has none, as with DIRECT. The test then dials the URL's own
      // host without the egress.
      bool direct = host.empty();
      if (direct && !t->reject && !URLHostPort(url, host, port)) {
        return Message(res, 400, "Body invalid");
      }
      // A rejecting leaf is recorded as a failed sample (delay 0) without dialing.
      if (t->reject) {
        e.RecordDelay(seg[1], 0);
        return Message(res, 503, "An error occurred in the delay test");
      }
      std::string err;
      auto begin = std::chrono::steady_clock::now();
      int fd = DialTCP(host, port, direct ? nullptr : &self->egress_, *timeout, err);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
      if (fd >= 0) ::close(fd);
      // A connect that succeeds but takes longer than timeout still counts as a failure.
      if (fd < 0 || ms.count() > *timeout) {
        e.RecordDelay(seg[1], 0);
        // With timeout 5000, a refusal after 3 ms gives 503. Taking 5000 ms or more, or an error
        // ending in "i/o timeout", gives 504.
        bool timed_out = ms.count() >= *timeout || err.ends_with("i/o timeout");
        return Message(res, timed_out ? 504 : 503, timed_out ? "Timeout" : "An error occurred in the delay test");
      }
      // A loopback connect takes under a millisecond; the real core's
      // measurement never reports a working node as 0.
      int delay = std::max<int>(1, static_cast<int>(ms.count()));
      // The sample is stored under the requested name, not under the resolved leaf. A 0 ms
      // loopback connect is stored and returned as 1.
      e.RecordDelay(seg[1], delay);
      Reply(res, 200, Json{{"delay", delay}});
    } else if (seg.size() == 1 && seg[0] == "connections" && m == "GET") {
      Reply(res, 200, e.ConnectionsJson());
    } else {
      Message(res, 404, "Resource not found");
    }
  }();
}

Controller::Controller(Engine& e, const Egress& g, Status s) : engine_(e), egress_(g), status_(std::move(s)) {}

// stop must come before join, because the thread stays blocked in listen_after_bind until the
// server stops.
Controller::~Controller() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace standin
