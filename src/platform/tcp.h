// Plain TCP client connections with deadlines and prompt aborts, and IP
// address literals.
//
// Threading: one thread at a time reads and writes a connection; Abort may be
// called from any thread at any time (typically from Context::OnDone) and
// makes the blocked and every later operation fail at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::platform {

struct IPAddress {
  // IPv4 addresses are held in their IPv4-mapped IPv6 form.
  std::array<uint8_t, 16> bytes{};
  bool Is4() const;
  std::array<uint8_t, 4> As4() const;
  std::string String() const;
};

// An IPv4 or IPv6 literal without zone or brackets; nullopt for anything else
// (host names included).
std::optional<IPAddress> ParseIP(std::string_view text);

// The error of an operation that hit its deadline; Is() finds it.
inline const Error kErrIOTimeout = Error::New("i/o timeout");
// The error of an operation cut short by Abort.
inline const Error kErrAborted = Error::New("operation aborted");
// The peer closed the connection before the expected bytes arrived.
inline const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

class TCPConn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A socket that is not connected yet, so that an abort can be arranged
  // before the (blocking) Connect.
  static Result<std::unique_ptr<TCPConn>> Create(bool ipv6);
  ~TCPConn();
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  Error Connect(const IPAddress& ip, uint16_t port);
  // Applies to every later Connect, Write and Read; nullopt removes it.
  void SetDeadline(std::optional<TimePoint> deadline);
  Error WriteAll(std::string_view bytes);
  // Exactly n bytes, or an error (kErrUnexpectedEOF when the peer closes).
  Error ReadFull(void* buf, size_t n);
  void Abort();
  void Close();

 private:
  explicit TCPConn(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  // Waits until fd_ is ready for events; errors on deadline or abort.
  Error Wait(short events, std::string_view op);

  int fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> aborted_{false};
  std::optional<TimePoint> deadline_;
};

}  // namespace velmora::platform
