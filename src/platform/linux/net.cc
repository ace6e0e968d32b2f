/*
 * Offers two IPv4 loopback helpers: one asks the kernel for a currently unused TCP port, the other
 * probes whether something accepts connections on a port within a time limit.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net.h"

namespace velmora::platform {

namespace {
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}
}  // namespace

Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemErrorOf(errno, "socket"));
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  Error err;
  // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back into
  // addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = SystemErrorOf(errno, "listen tcp 127.0.0.1:0");
  } else if (::listen(fd, 1) != 0) {
    err = SystemErrorOf(errno, "listen tcp 127.0.0.1:0");
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    err = SystemErrorOf(errno, "getsockname");
  }
  ::close(fd);
  if (err) return Fail(err);
  return static_cast<int>(ntohs(addr.sin_port));
}

bool DialLoopback(int port, Duration timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  bool ok = false;
  // The socket is non-blocking, so connect may finish at once or report EINPROGRESS; any other
  // error, such as a refusal, leaves ok false.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // The timeout is truncated to whole milliseconds, so anything under 1 ms polls without
    // waiting.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(ms)) == 1) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      // Writability alone only means the attempt ended; SO_ERROR of 0 is what marks a successful
      // connection.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace velmora::platform
