/*
 * Implements TCP client sockets that are non-blocking underneath but blocking to the caller, and
 * parses IPv4 and IPv6 literals into one 16-byte form. Connect, WriteAll and ReadFull each try
 * their system call and, on EINPROGRESS or EAGAIN, go through Wait, which polls the socket
 * together with an eventfd. Abort sets a flag and signals that eventfd, so a blocked poll wakes
 * and the flag check turns into kErrAborted. The deadline is an absolute time read on every Wait,
 * so it bounds everything after it, across calls.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::platform {

namespace {
// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:0:0/96.
constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

bool IPAddress::Is4() const { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes.begin()); }

std::array<uint8_t, 4> IPAddress::As4() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (Is4()) {
    auto v4 = As4();
    inet_ntop(AF_INET, v4.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // Text this long cannot be a literal; the copy in s gives inet_pton the NUL-terminated string it
  // needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IPAddress ip;
  uint8_t v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.bytes.begin());
    std::copy(v4, v4 + 4, ip.bytes.begin() + 12);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

Result<std::unique_ptr<TCPConn>> TCPConn::Create(bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemErrorOf(errno, "socket"));
  // The eventfd is what Abort writes to; if it cannot be made the socket is closed so nothing
  // leaks.
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Fail(SystemErrorOf(e, "eventfd"));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<TCPConn>(new TCPConn(fd, wake));
}

TCPConn::~TCPConn() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TCPConn::SetDeadline(std::optional<TimePoint> deadline) { deadline_ = deadline; }

void TCPConn::Abort() {
  // The flag is stored before the eventfd write, so a poll woken by it finds the flag set when
  // Wait loops back.
  aborted_.store(true);
  uint64_t one = 1;
  // The counter only grows; a full counter still leaves the fd readable.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// fd_ becomes -1 so later calls fail with EBADF and the destructor does not close it twice;
// wake_fd_ stays open until destruction so Abort can still write to it.
void TCPConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error TCPConn::Wait(short events, std::string_view op) {
  while (true) {
    if (aborted_.load()) return Error::Wrapping(fmt::format("{}: {}", op, kErrAborted.Message()), {kErrAborted});
    int timeout_ms = -1;
    if (deadline_) {
      // Rounding up means 0.4 ms left waits 1 ms instead of spinning on a zero timeout; the wait
      // is capped at 60 s to fit poll's int and the loop computes the rest.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::Wrapping(fmt::format("{}: {}", op, kErrIOTimeout.Message()), {kErrIOTimeout});
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemErrorOf(errno, op);
    }
    // The eventfd is never drained, so after an abort it stays readable and every later Wait ends
    // at the flag check.
    if (fds[1].revents) continue;  // the abort flag is checked at the top
    // Errors and hangups also return here, leaving the caller's next call or SO_ERROR to report
    // them; a poll that times out has no revents and loops to the deadline check.
    if (fds[0].revents) return {};
  }
}

Error TCPConn::Connect(const IPAddress& ip, uint16_t port) {
  if (fd_ < 0) return SystemErrorOf(EBADF, "connect");
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
  socklen_t flen = sizeof family;
  ::getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &family, &flen);
  if (family == AF_INET) {
    if (!ip.Is4()) return SystemErrorOf(EAFNOSUPPORT, "connect");
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    auto v4 = ip.As4();
    std::memcpy(&sa->sin_addr, v4.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  std::string op = fmt::format("dial tcp {}", ip.Is4() ? fmt::format("{}:{}", ip.String(), port)
                                                          : fmt::format("[{}]:{}", ip.String(), port));
  // After an abort, Wait returns kErrAborted at once without trying to connect.
  if (aborted_.load()) return Wait(POLLOUT, op);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  // EINTR leaves the connection attempt running, so it is waited on like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return SystemErrorOf(errno, op);
  if (Error e = Wait(POLLOUT, op)) return e;
  int soerr = 0;
  socklen_t slen = sizeof soerr;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &slen);
  if (soerr != 0) return SystemErrorOf(soerr, op);
  return {};
}

Error TCPConn::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return SystemErrorOf(EBADF, "write");
    if (aborted_.load()) return Wait(POLLOUT, "write");
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemErrorOf(errno, "write");
    if (Error e = Wait(POLLOUT, "write")) return e;
  }
  return {};
}

Error TCPConn::ReadFull(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    if (fd_ < 0) return SystemErrorOf(EBADF, "read");
    if (aborted_.load()) return Wait(POLLIN, "read");
    ssize_t r = ::recv(fd_, p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // recv returns 0 only when the peer closed; with n of 0 the loop never runs and nothing is
    // read.
    if (r == 0) return kErrUnexpectedEOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemErrorOf(errno, "read");
    if (Error e = Wait(POLLIN, "read")) return e;
  }
  return {};
}

}  // namespace velmora::platform
