/*
 * Implements cancellable contexts as a tree of shared State objects, each guarded by its own
 * mutex. Every way of ending a context goes through CancelState: a CancelFunc, a parent's
 * callback, the DeadlineTimer thread, or Err noticing an expired deadline. CancelState records the
 * first error and runs the registered callbacks once, outside the lock. Children register a
 * callback on their parent and hold only weak references, so a context that has already been
 * destroyed is skipped. DoneRegistration removes a callback and waits if that callback is running
 * on another thread.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

// The state is held weakly so that a registration does not keep a context alive; a dead state
// means there is nothing to unregister.
struct DoneRegistration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

// Once err is set it never changes, and that is what "done" means. Ids only grow, so the map runs
// callbacks in registration order.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Set while callbacks run, so Reset can wait for a running callback.
  std::thread::id running_in;
  // True only while CancelState runs the swapped-out callbacks; Unregister waits on cv until it
  // clears.
  bool running = false;
  // These let the child's CancelFunc remove the child's callback from a parent that outlives it.
  std::weak_ptr<State> parent;
  uint64_t parent_registration = 0;
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

// The first cancel wins, because later calls return at the err check; a cancel after a deadline
// therefore keeps kErrDeadlineExceeded. Callbacks run with the lock released, so they may cancel
// children or unregister without deadlocking.
void CancelState(const StatePtr& s, const Error& reason) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = reason;
    // The map is now empty, so a concurrent Unregister's erase finds nothing and knows to wait on
    // running.
    callbacks.swap(s->callbacks);
    s->running = true;
    s->running_in = std::this_thread::get_id();
  }
  // Wakes WaitFor sleepers as soon as err is set, before any callback runs.
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard lock(s->mu);
    s->running = false;
  }
  // This second notify releases Unregister callers that are blocked until running is false.
  s->cv.notify_all();
}

// On a done state nothing is stored and already_done is set, so the caller runs fn itself;
// otherwise it returns an id that is 1 or greater.
uint64_t Register(const StatePtr& s, std::function<void()> fn, bool& already_done) {
  std::unique_lock lock(s->mu);
  if (s->err) {
    already_done = true;
    return 0;
  }
  uint64_t id = s->next_id++;
  s->callbacks.emplace(id, std::move(fn));
  already_done = false;
  return id;
}

// If the erase succeeds, the callback will never run. If it fails, the callback was already
// swapped out, and waiting for running to clear guarantees it has finished. The running_in
// exception stops a callback that resets its own registration from deadlocking.
void Unregister(const StatePtr& s, uint64_t id) {
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  // The callback may be running right now; wait unless that is this thread.
  s->cv.wait(lock, [&] { return !s->running || s->running_in == std::this_thread::get_id(); });
}

// One thread fires every deadline, so a context with a deadline is cancelled
// on time even if nobody looks at it.
class DeadlineTimer {
 public:
  // The timer is allocated once and never deleted, so the detached thread's this pointer stays
  // valid until the process exits.
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  // Waking Loop makes it re-read the earliest entry, so a deadline sooner than the one being
  // waited on is honoured.
  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { Loop(); }).detach(); }

  // The multimap is ordered by time, so begin() is always the earliest deadline. mu_ is released
  // around CancelState so callbacks can call Add. A state that is already destroyed fails lock()
  // and is dropped. A state that is already cancelled returns at once.
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        // This also wakes on Add or spuriously; the continue re-checks the front of the queue.
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> weak = first->second;
      queue_.erase(first);
      lock.unlock();
      if (StatePtr s = weak.lock()) CancelState(s, kErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
};

}  // namespace

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept : impl_(std::move(o.impl_)) {}
// The current registration is unregistered before the other one is taken over.
DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
DoneRegistration::~DoneRegistration() { Reset(); }
void DoneRegistration::Reset() {
  if (!impl_) return;
  if (StatePtr s = impl_->state.lock()) Unregister(s, impl_->id);
  impl_.reset();
}

// A null state_ means never done and no deadline; every accessor checks for it.
Context::Context() = default;

Context Background() { return Context(); }

bool Context::Done() const { return static_cast<bool>(Err()); }

// If the deadline has passed but the timer has not fired, the context cancels itself here. For
// example, a deadline at t+50 ms read at t+51 ms runs the callbacks on this thread. The error is
// re-read under the lock in case a concurrent cancel won.
Error Context::Err() const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (state_->err || !state_->deadline || Clock::now() < *state_->deadline) return state_->err;
  }
  // Past the deadline but the timer has not fired yet.
  CancelState(state_, kErrDeadlineExceeded);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  // The result is clamped, so a deadline 5 ms in the past gives zero.
  return std::max(Duration::zero(), *d - Clock::now());
}

// Without a state it sleeps the whole duration and reports not done. The final Done() also catches
// a deadline that passed while the timer thread had not yet fired.
bool Context::WaitFor(Duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->err); });
  bool done = static_cast<bool>(state_->err);
  lock.unlock();
  return done || Done();
}

// fn is copied into Register because it is still needed on the already-done path, where it runs at
// once on this thread and an empty registration is returned. On Background, fn never runs.
DoneRegistration Context::OnDone(std::function<void()> fn) const {
  DoneRegistration reg;
  if (!state_) return reg;
  bool already_done = false;
  uint64_t id = Register(state_, fn, already_done);
  if (already_done) {
    fn();
    return reg;
  }
  reg.impl_ = std::make_shared<DoneRegistration::Impl>();
  reg.impl_->state = state_;
  reg.impl_->id = id;
  return reg;
}

// A friend bridge that lets MakeChild, in an anonymous namespace, reach Context's private
// constructor.
struct ContextAccess {
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
};

namespace {

// The child's deadline is the earlier of the parent's and the requested one: a 50 ms parent with a
// 1 h child gives the child the parent's deadline. The forwarding callback passes on the parent's
// error, or kErrCanceled if it has none.
CancelableContext MakeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  if (auto pd = parent.Deadline(); pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;

  std::weak_ptr<Context::State> weak = s;
  if (const StatePtr& p = parent.state()) {
    bool parent_done = false;
    uint64_t id = Register(
        p,
        [weak, pw = std::weak_ptr<Context::State>(p)] {
          StatePtr child = weak.lock();
          StatePtr par = pw.lock();
          if (child && par) {
            Error reason;
            {
              std::lock_guard lock(par->mu);
              reason = par->err;
            }
            CancelState(child, reason ? reason : kErrCanceled);
          }
        },
        parent_done);
    // A done parent gives a child that is born cancelled with the parent's error; nothing is
    // registered, so parent stays empty.
    if (parent_done) {
      CancelState(s, parent.Err());
    } else {
      s->parent = p;
      s->parent_registration = id;
    }
  }
  if (deadline) DeadlineTimer::Get().Add(*deadline, weak);

  // The function captures only a weak pointer, so it does nothing once the context is gone. Repeat
  // calls stop in CancelState, and erasing an id that is already removed is harmless.
  CancelFunc cancel = [weak] {
    StatePtr child = weak.lock();
    if (!child) return;
    CancelState(child, kErrCanceled);
    // Drop the parent's reference to us so long-lived parents do not grow.
    StatePtr par = child->parent.lock();
    if (par) {
      std::lock_guard lock(par->mu);
      par->callbacks.erase(child->parent_registration);
    }
  };
  return {ContextAccess::Make(std::move(s)), std::move(cancel)};
}

}  // namespace

CancelableContext WithCancel(const Context& parent) { return MakeChild(parent, std::nullopt); }

CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  return MakeChild(parent, deadline);
}

// The timeout is turned into an absolute deadline at the moment of the call.
CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return MakeChild(parent, Clock::now() + timeout);
}

// Returns an empty Error when the full duration passes, and ctx.Err() when the context is done
// first, including when it is already done on entry.
Error Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace velmora
