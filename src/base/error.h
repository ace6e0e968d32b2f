// Error values: a message, the causes it wraps, an identity for sentinels and
// an optional typed payload. Cheap to copy (one shared immutable node) and
// safe to share between threads.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora {

class Error {
 public:
  // The empty value: no error.
  Error() = default;

  // A new error with its own identity. Sentinels are made this way once:
  //   inline const Error kErrNotRunning = Error::New("core: 内核未运行");
  static Error New(std::string message);
  // An error that wraps its causes; the message is already complete.
  static Error Wrapping(std::string message, std::vector<Error> causes);
  // An error that carries a typed payload, found later with As<T>.
  template <typename T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    return Make(std::move(message), std::move(causes), std::any(std::move(payload)));
  }

  explicit operator bool() const { return node_ != nullptr; }
  // The full text; empty for no error.
  const std::string& Message() const;
  const std::vector<Error>& Causes() const;
  // Same identity (not the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }
  const std::any* Payload() const;

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  static Error Make(std::string message, std::vector<Error> causes, std::any payload);
  std::shared_ptr<const Node> node_;
};

// A value or the error that prevented it.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// True when err or anything it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

// The first payload of type T in err's chain (depth first), or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* p = err.Payload(); p && p->has_value()) {
    if (const T* v = std::any_cast<T>(p)) return v;
  }
  for (const Error& c : err.Causes()) {
    if (const T* v = As<T>(c)) return v;
  }
  return nullptr;
}

namespace detail {
inline void CollectCause(std::vector<Error>& out, const Error& e) {
  if (e) out.push_back(e);
}
template <typename T>
void CollectCause(std::vector<Error>&, const T&) {}
}  // namespace detail

// Formats like fmt::format; every Error argument is written as its message and
// kept as a cause, so Is and As see through the new error.
//   Errorf("paths: 创建目录 {} 失败: {}", dir, err)
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return Error::Wrapping(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

// An operating-system error: errno-style code plus the operation's text.
struct SystemError {
  int code = 0;
};
Error SystemErrorOf(int code, std::string_view what);
bool IsNotExist(const Error& err);

}  // namespace velmora

template <>
struct fmt::formatter<velmora::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velmora::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
