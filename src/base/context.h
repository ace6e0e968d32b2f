// Cancellation with deadlines, after Go's context package.
//
// Threading: a Context may be used from any thread. Cancelling a context
// cancels its descendants at once; OnDone callbacks run on the cancelling
// thread (or the deadline timer's thread), outside every lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velmora {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The errors a context reports once done.
inline const Error kErrCanceled = Error::New("context canceled");
inline const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context;

// Unregisters its callback when destroyed (or Reset), even while the context
// is being cancelled on another thread: after Reset returns the callback is
// not running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  struct State;

  // A context that is never done.
  Context();

  bool Done() const;
  // Empty while not done; kErrCanceled or kErrDeadlineExceeded after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline; nullopt without one.
  std::optional<Duration> Remaining() const;
  // Blocks until done or until the duration passes; true when done.
  bool WaitFor(Duration d) const;
  // Runs fn once when the context is done (at once if it already is).
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

Context Background();

// Cancels the context it came with; safe to call more than once and from any
// thread. Call it when the work is finished so the context's resources go.
using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline);
CancelableContext WithTimeout(const Context& parent, Duration timeout);

// Sleeps for d; returns early with ctx.Err() when ctx is done first.
Error Sleep(const Context& ctx, Duration d);

}  // namespace velmora
