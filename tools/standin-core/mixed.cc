/*
 * Accepts proxy clients and forwards each connection to its destination. EgressFromEnv reads the
 * optional source address once. Listen starts an AcceptLoop thread, which hands each client to a
 * detached Serve thread. Serve peeks at the first byte to choose SOCKS5, SOCKS4 or HTTP and reads
 * the destination. It then asks the engine for a route, dials with DialTCP (binding the egress
 * address unless the route is direct) and sends that protocol's success or failure reply. Pump
 * then copies bytes both ways, reporting to the engine through Track, CountUp/CountDown and
 * Untrack in that order.
 */
#include "mixed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/text.h"
#include "logfmt.h"

namespace standin {
namespace {

// Bounds each wait for handshake bytes from the client; a client that stays silent this long is
// dropped.
constexpr int kHandshakeTimeoutMs = 30000;
constexpr int kDialTimeoutMs = 10000;
// Checked before each read, so the head may grow up to one 4096-byte read past this limit.
constexpr size_t kMaxHeader = 64 * 1024;

// Owns a descriptor and closes it on scope exit, so every early return in Serve releases both
// sockets.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  // False on timeout or poll error; EINTR restarts the wait with the full timeout.
  return r > 0;
}

// Reads exactly n bytes within the handshake time.
bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    if (!WaitReadable(fd, kHandshakeTimeoutMs)) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed before n bytes arrived, which fails the same way as an error.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool WriteAll(int fd, std::string_view s) { return WriteAll(fd, s.data(), s.size()); }

// Built from a counter, so IDs are distinct within one run; a per-run random seed fills the
// leading field, and the fixed 4 and 8 give the string the shape of a random UUID.
std::string NewID() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}();
  uint64_t n = ++counter;
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", static_cast<uint32_t>(seed), n >> 48 & 0xffff,
                     (seed >> 32) & 0xfff, n >> 36 & 0xfff, n & 0xffffffffffffull);
}

// Copies both ways until both sides are done, counting as it goes.
void Pump(Engine& engine, ConnInfo& info, int client, int remote) {
  char buf[32 * 1024];
  bool client_open = true, remote_open = true;
  while (client_open || remote_open) {
    // poll skips a negative fd, so a side that has finished sending is no longer watched while the
    // other direction still flows.
    pollfd p[2] = {{client_open ? client : -1, POLLIN, 0}, {remote_open ? remote : -1, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so a closed or failed socket is read; the read then
      // returns 0 or an error that ends that direction.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : remote, to = i == 0 ? remote : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // On end of stream, the other socket gets a write shutdown, which passes the half-close
      // along while the reverse direction keeps copying.
      if (n <= 0) {
        (i == 0 ? client_open : remote_open) = false;
        ::shutdown(to, SHUT_WR);
        if (n < 0) return;  // a reset ends the whole connection
        continue;
      }
      // Counted before it is passed on, so a peer that has the bytes also
      // finds them in the totals.
      if (i == 0) {
        engine.CountUp(info, n);
      } else {
        engine.CountDown(info, n);
      }
      // A failed write ends both directions; the caller then closes both sockets.
      if (!WriteAll(to, buf, static_cast<size_t>(n))) return;
    }
  }
}

struct Dest {
  std::string host;
  int port = 0;
};

// Parses "host:port" or "[v6]:port"; default_port when no port is given.
bool SplitHostPort(std::string_view s, int default_port, Dest& out) {
  // "example.com:8080" gives port 8080 and "[::1]:443" gives host ::1. "[::1]" and a bare "::1"
  // (more than one colon, so it is not split) both keep default_port.
  std::string_view host = s, port;
  if (s.starts_with("[")) {
    auto end = s.find(']');
    if (end == std::string_view::npos) return false;
    host = s.substr(1, end - 1);
    if (end + 1 < s.size()) {
      if (s[end + 1] != ':') return false;
      port = s.substr(end + 2);
    }
  } else if (auto colon = s.rfind(':'); colon != std::string_view::npos && s.find(':') == colon) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  out.host = std::string(host);
  out.port = default_port;
  if (!port.empty()) {
    out.port = std::atoi(std::string(port).c_str());
    // A port containing any non-digit, such as "80x", fails here even though atoi already parsed
    // its leading digits.
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  // An empty host (as in ":80"), port 0, or a port above 65535 is refused.
  return !out.host.empty() && out.port > 0 && out.port < 65536;
}

}  // namespace

// An unset or empty variable leaves out untouched and succeeds, so node traffic is dialled without
// binding. Otherwise IPv4 is tried before IPv6, and the zeroed port lets the kernel choose the
// source port.
bool EgressFromEnv(Egress& out, std::string& err) {
  const char* v = std::getenv("STANDIN_EGRESS_ADDR");
  if (!v || !*v) return true;
  std::memset(&out.addr, 0, sizeof out.addr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
  if (inet_pton(AF_INET, v, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    out.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, v, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    out.len = sizeof(sockaddr_in6);
  } else {
    err = fmt::format("STANDIN_EGRESS_ADDR {} is not an IP address", velmora::text::Quote(v));
    return false;
  }
  out.set = true;
  return true;
}

int DialTCP(const std::string& host, int port, const Egress* egress, int timeout_ms, std::string& err,
            std::string* remote_ip) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // Only the egress address's family can leave from it.
  if (egress && egress->set) hints.ai_family = egress->addr.ss_family;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res); rc != 0) {
    err = fmt::format("dial tcp {}:{}: lookup: {}", host, port, gai_strerror(rc));
    return -1;
  }
  err.clear();
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    // A bind failure moves on to the next resolved address, keeping its message in case none
    // succeeds.
    if (egress && egress->set && ::bind(fd, reinterpret_cast<const sockaddr*>(&egress->addr), egress->len) != 0) {
      err = fmt::format("dial tcp {}:{}: bind: {}", host, port, std::strerror(errno));
      ::close(fd);
      fd = -1;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // On a non-blocking socket connect returns EINPROGRESS; waiting for writability and then
    // reading SO_ERROR bounds the connect by timeout_ms.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr;
      do pr = ::poll(&p, 1, timeout_ms);
      while (pr < 0 && errno == EINTR);
      // A timeout stops the whole dial rather than trying the remaining addresses.
      if (pr == 0) {
        err = fmt::format("dial tcp {}:{}: i/o timeout", host, port);
        ::close(fd);
        fd = -1;
        break;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      err = fmt::format("dial tcp {}:{}: connect: {}", host, port, std::strerror(errno));
      ::close(fd);
      fd = -1;
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (remote_ip) {
      char text[INET6_ADDRSTRLEN] = "";
      const void* a = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      ::inet_ntop(ai->ai_family, a, text, sizeof text);
      *remote_ip = text;
    }
    // Stops at the first address that connects; the returned descriptor has been switched back to
    // blocking mode, which Pump and WriteAll rely on.
    break;
  }
  ::freeaddrinfo(res);
  // Covers the case where socket() failed for every address, the one path that records no message.
  if (fd < 0 && err.empty()) err = fmt::format("dial tcp {}:{}: no address", host, port);
  return fd;
}

std::unique_ptr<MixedListener> MixedListener::Listen(Engine& engine, const Egress& egress, const std::string& host,
                                                     int port, std::string& err) {
  std::unique_ptr<MixedListener> l(new MixedListener(engine, egress));
  // An empty host or "*" binds the IPv4 any-address; AI_NUMERICHOST means any other host must be a
  // literal IP, never a name.
  std::string bind_host = (host.empty() || host == "*") ? "0.0.0.0" : host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(bind_host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
    err = fmt::format("listen tcp {}:{}: bad address", bind_host, port);
    return nullptr;
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    err = fmt::format("listen tcp {}:{}: {}", bind_host, port, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return nullptr;
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // With port 0 the kernel picks the port, so getsockname reads it back for the caller to report.
  l->port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // IPv6 literals are bracketed so the port stays separable, e.g. "[::1]:7890".
  l->address_ =
      fmt::format("{}:{}", bind_host.find(':') != std::string::npos ? "[" + bind_host + "]" : bind_host, l->port_);
  l->fd_ = fd;
  // The thread holds a raw pointer, so the destructor joins it before the listener goes away.
  l->thread_ = std::thread([p = l.get()] { p->AcceptLoop(); });
  return l;
}

MixedListener::~MixedListener() {
  // shutdown wakes the blocked accept4 so AcceptLoop returns and the join can finish; closing only
  // after the join keeps the descriptor valid as long as the loop may use it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void MixedListener::AcceptLoop() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c < 0) {
      // These errors affect only one attempt, so the loop keeps accepting; any other error ends
      // it.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;  // the listener was shut down
    }
    char ip[INET6_ADDRSTRLEN] = "";
    int peer_port = 0;
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
      peer_port = ntohs(a->sin_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
      peer_port = ntohs(a->sin6_port);
    }
    // Connections live until their peers close them; the process ending
    // closes whatever is left.
    std::thread([this, c, peer = std::string(ip), peer_port] { Serve(c, peer, peer_port); }).detach();
  }
}

void MixedListener::Serve(int raw_fd, std::string peer_ip, int peer_port) {
  Fd client(raw_fd);
  auto info = std::make_shared<ConnInfo>();
  info->id = NewID();
  info->source_ip = peer_ip;
  info->source_port = peer_port;
  info->start = std::chrono::system_clock::now();

  unsigned char first = 0;
  // MSG_PEEK leaves the byte in the socket, so each protocol parser below reads its message from
  // the start.
  if (!WaitReadable(client.fd, kHandshakeTimeoutMs) || ::recv(client.fd, &first, 1, MSG_PEEK) != 1) return;

  Dest dest;
  std::string pending;  // bytes for the remote side before the pump starts
  enum class Proto { Socks5, Socks4, Connect, Plain } proto;

  if (first == 5) {
    proto = Proto::Socks5;
    info->type = "Socks5";
    unsigned char hdr[2];
    if (!ReadFull(client.fd, hdr, 2)) return;
    unsigned char methods[255];
    if (!ReadFull(client.fd, methods, hdr[1])) return;
    // Method 0 (no authentication) is the only one accepted; without it the client gets 0xff and
    // the connection ends.
    bool noauth = std::memchr(methods, 0, hdr[1]) != nullptr;
    unsigned char reply[2] = {5, static_cast<unsigned char>(noauth ? 0 : 0xff)};
    if (!WriteAll(client.fd, reply, 2) || !noauth) return;
    unsigned char req[4];
    if (!ReadFull(client.fd, req, 4) || req[0] != 5) return;
    auto fail = [&](unsigned char code) {
      unsigned char r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
      WriteAll(client.fd, r, sizeof r);
    };
    // Only command 1 (CONNECT) is served; any other command gets reply code 7 and the connection
    // ends.
    if (req[1] != 1) return fail(7);  // only CONNECT
    if (req[3] == 1) {
      unsigned char a[4];
      if (!ReadFull(client.fd, a, 4)) return;
      char t[INET_ADDRSTRLEN];
      dest.host = ::inet_ntop(AF_INET, a, t, sizeof t);
    } else if (req[3] == 4) {
      unsigned char a[16];
      if (!ReadFull(client.fd, a, 16)) return;
      char t[INET6_ADDRSTRLEN];
      dest.host = ::inet_ntop(AF_INET6, a, t, sizeof t);
    } else if (req[3] == 3) {
      unsigned char n = 0;
      if (!ReadFull(client.fd, &n, 1)) return;
      // The length byte limits names to 255 bytes; a length of 0 leaves the host empty.
      dest.host.resize(n);
      if (!ReadFull(client.fd, dest.host.data(), n)) return;
    } else {
      return fail(8);
    }
    unsigned char p[2];
    if (!ReadFull(client.fd, p, 2)) return;
    // The port is big-endian: bytes 0x01 0xBB give 443.
    dest.port = p[0] << 8 | p[1];
  } else if (first == 4) {
    proto = Proto::Socks4;
    info->type = "Socks4";
    unsigned char req[8];
    // req holds version, command (only 1 continues), port and IPv4 address.
    if (!ReadFull(client.fd, req, 8) || req[1] != 1) return;
    dest.port = req[2] << 8 | req[3];
    auto read_z = [&](std::string& out) {
      // Reads a NUL-terminated field of at most 256 bytes; a longer field fails.
      for (char ch; out.size() < 256;) {
        if (!ReadFull(client.fd, &ch, 1)) return false;
        if (ch == 0) return true;
        out += ch;
      }
      return false;
    };
    std::string user;
    if (!read_z(user)) return;
    // An address of 0.0.0.x with nonzero x marks SOCKS4a, where the host name follows the user
    // field.
    if (req[4] == 0 && req[5] == 0 && req[6] == 0 && req[7] != 0) {
      if (!read_z(dest.host)) return;  // SOCKS4a: the name follows
    } else {
      char t[INET_ADDRSTRLEN];
      dest.host = ::inet_ntop(AF_INET, req + 4, t, sizeof t);
    }
  } else {
    std::string head;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > kMaxHeader || !WaitReadable(client.fd, kHandshakeTimeoutMs)) return;
      ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // rest holds bytes that arrived after the blank line: the start of a body for a plain request,
    // or early tunnel data for CONNECT, both sent ahead of the pump.
    std::string rest = head.substr(end + 4);
    head.resize(end);
    std::vector<std::string> lines = velmora::text::Split(head, "\r\n");
    std::vector<std::string> first_line = velmora::text::Split(lines[0], " ");
    if (first_line.size() != 3) {
      WriteAll(client.fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string& method = first_line[0];
    const std::string& target = first_line[1];
    if (method == "CONNECT") {
      proto = Proto::Connect;
      info->type = "HTTP Connect";
      if (!SplitHostPort(target, 443, dest)) {
        WriteAll(client.fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
      }
      pending = rest;
    } else {
      proto = Proto::Plain;
      info->type = "HTTP";
      if (!velmora::text::ToLowerASCII(target.substr(0, 7)).starts_with("http://")) {
        WriteAll(client.fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
      }
      std::string_view after = std::string_view(target).substr(7);
      size_t slash = after.find('/');
      std::string authority(after.substr(0, slash));
      std::string path = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));
      // Userinfo is dropped, so "user@host:8080" becomes "host:8080".
      if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
      if (!SplitHostPort(authority, 80, dest)) {
        WriteAll(client.fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
      }
      // One request per connection keeps the pump a plain byte copy.
      std::string out = method + " " + path + " " + first_line[2] + "\r\n";
      for (size_t i = 1; i < lines.size(); ++i) {
        // A line without ':' yields its whole text as the name; only the listed proxy and
        // hop-by-hop headers are removed.
        std::string name = velmora::text::ToLowerASCII(lines[i].substr(0, lines[i].find(':')));
        if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
            name == "keep-alive") {
          continue;
        }
        out += lines[i] + "\r\n";
      }
      out += "Connection: close\r\n\r\n";
      pending = out + rest;
    }
  }

  info->host = dest.host;
  info->destination_port = dest.port;
  info->route = engine_.Pick(dest.host, dest.port);
  // For HTTP, code 2 maps to 403 and any other code to 502; SOCKS4 gets the rejection byte 0x5b
  // whatever the code.
  auto refuse = [&](unsigned char socks5_code) {
    switch (proto) {
      case Proto::Socks5: {
        unsigned char r[10] = {5, socks5_code, 0, 1, 0, 0, 0, 0, 0, 0};
        WriteAll(client.fd, r, sizeof r);
        break;
      }
      case Proto::Socks4: {
        unsigned char r[8] = {0, 0x5b, 0, 0, 0, 0, 0, 0};
        WriteAll(client.fd, r, sizeof r);
        break;
      }
      default:
        WriteAll(client.fd, socks5_code == 2 ? "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"
                                             : "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
    }
  };
  // Rejected routes are refused before any dial and never enter the connection table.
  if (info->route.reject) return refuse(2);

  std::string err;
  // The egress address is bound only for routes that leave through a node, not for direct ones.
  Fd remote(DialTCP(dest.host, dest.port, info->route.direct ? nullptr : &egress_, kDialTimeoutMs, err,
                    &info->destination_ip));
  if (remote.fd < 0) {
    Warn(fmt::format("[TCP] dial {} {}:{} error: {}", info->route.chain.back(), dest.host, dest.port, err));
    return refuse(5);
  }
  switch (proto) {
    case Proto::Socks5: {
      unsigned char r[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      if (!WriteAll(client.fd, r, sizeof r)) return;
      break;
    }
    case Proto::Socks4: {
      unsigned char r[8] = {0, 0x5a, 0, 0, 0, 0, 0, 0};
      if (!WriteAll(client.fd, r, sizeof r)) return;
      break;
    }
    case Proto::Connect:
      if (!WriteAll(client.fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
      break;
    // Plain HTTP gets no reply here; the remote server's response reaches the client through the
    // pump.
    case Proto::Plain:
      break;
  }
  // Tracking starts only after the client is told of success, so failed handshakes and dials never
  // appear in the table.
  engine_.Track(info);
  Info(fmt::format("[TCP] {}:{} --> {}:{} match {}({}) using {}", peer_ip, peer_port, dest.host, dest.port,
                   info->route.rule.empty() ? "None" : info->route.rule, info->route.rule_payload,
                   velmora::text::Join(info->route.chain, "/")));
  // Buffered bytes are counted as upload before they are sent, as Pump does with later bytes.
  engine_.CountUp(*info, static_cast<int64_t>(pending.size()));
  if (pending.empty() || WriteAll(remote.fd, pending)) {
    Pump(engine_, *info, client.fd, remote.fd);
  }
  // Untrack runs however Pump ended; the Fd destructors then close both sockets.
  engine_.Untrack(info->id);
}

}  // namespace standin
