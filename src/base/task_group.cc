/*
 * Runs each submitted function on its own thread, all sharing one cancelable child of the parent
 * context. A mutex guards the task list and the closed flag. Go reaps ended threads before adding
 * a new one. Wait drains the list, and Shutdown closes the group and cancels before it waits.
 */
#include "base/task_group.h"

#include <vector>

namespace velmora {

TaskGroup::TaskGroup(const Context& parent) : ctx_(WithCancel(parent)) {}

TaskGroup::~TaskGroup() { Shutdown(); }


bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Reap tasks that have ended so a long-lived group does not pile up threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto task = std::make_shared<Task>();
  tasks_.push_back(task);
  Context ctx = ctx_.ctx;
  std::weak_ptr<Task> weak = task;
  task->thread = std::thread([this, fn = std::move(fn), ctx, weak] {
    fn(ctx);
    std::lock_guard lock(mu_);
    // The weak pointer lets a thread flag its Task only while the group still holds it; once
    // reaping or Wait has dropped the Task, the write is skipped.
    if (auto t = weak.lock()) t->finished = true;
  });
  return true;
}

void TaskGroup::Wait() {
  for (;;) {
    std::shared_ptr<Task> next;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      next = tasks_.front();
      tasks_.pop_front();
    }
    // The join happens outside mu_ because each thread takes mu_ at its end to set finished;
    // joining under the lock would deadlock.
    if (next->thread.joinable()) next->thread.join();
  }
}

void TaskGroup::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ctx_.cancel();
  Wait();
}

}  // namespace velmora
