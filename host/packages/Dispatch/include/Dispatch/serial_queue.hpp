#pragma once

#include <memory>
#include <string>

#include "Dispatch/queue.hpp"

namespace zyvra::dispatch {

namespace detail {
class Workers;
}

// A queue with one thread of its own that runs its work one item at a time, in the order
// it arrived. Destroying the queue lets queued work finish first: the destroying thread
// waits for it, unless it is the queue's own thread (or the run-after thread).
class SerialQueue final : public Queue {
 public:
  static std::shared_ptr<SerialQueue> make(std::string label);
  ~SerialQueue() override;

 private:
  explicit SerialQueue(std::string label);
  void enqueue(std::function<void()> work) override;

  std::unique_ptr<detail::Workers> workers_;
};

}  // namespace zyvra::dispatch
