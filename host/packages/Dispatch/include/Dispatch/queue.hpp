#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "Dispatch/time.hpp"
#include "Dispatch/work_item.hpp"

namespace zyvra::dispatch {

// Where work runs. Queues are made by their factories and shared; work handed to a queue
// that is gone is dropped (a `submit` future then reports a broken promise). Work must not
// throw: an exception that leaves it ends the process, as on any thread.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }

  void async(std::function<void()> work);
  void async(std::shared_ptr<WorkItem> item);
  // Runs the work at or soon after `deadline`; a deadline in the past runs it as soon as
  // possible, one of `kDistantFuture` never.
  void asyncAfter(TimePoint deadline, std::function<void()> work);
  void asyncAfter(TimePoint deadline, std::shared_ptr<WorkItem> item);

  // Runs `work` on the queue; its result or exception arrives through the future. Waiting
  // on the future from this very queue would never end: callers wait elsewhere, with a bound.
  template <class F>
  auto submit(F work) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = task->get_future();
    async([task] { (*task)(); });
    return future;
  }

  // True while the calling thread runs work of this queue.
  virtual bool isCurrent() const;

 protected:
  explicit Queue(std::string label) : label_(std::move(label)) {}

  // Hands work on to be run as soon as possible.
  virtual void enqueue(std::function<void()> work) = 0;

  // Marks the calling thread as running work of `queue` for the scope's life.
  class CurrentScope {
   public:
    explicit CurrentScope(const Queue* queue);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

   private:
    const Queue* previous_;
  };

 private:
  const std::string label_;
};

}  // namespace zyvra::dispatch
