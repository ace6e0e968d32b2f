// Owns background threads. Shutdown (also run by the destructor) cancels the
// group's context and joins every thread, so no task outlives its owner.
//
// Threading: Go and Shutdown may be called from any thread, but not from a
// task of the same group for Shutdown (it would wait for itself).
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velmora {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread with the group's context. After Shutdown it
  // returns false and does not run fn.
  bool Go(std::function<void(const Context&)> fn);
  // Cancels the context and waits for every task.
  void Shutdown();
  // Waits for every task without cancelling.
  void Wait();
  const Context& context() const { return ctx_.ctx; }

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };

  CancelableContext ctx_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace velmora
