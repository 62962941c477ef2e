#include "Dispatch/serial_queue.hpp"

#include "scheduler.hpp"
#include "workers.hpp"

namespace zyvra::dispatch {

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

SerialQueue::SerialQueue(std::string label)
    : Queue(std::move(label)), workers_(std::make_unique<detail::Workers>(this->label(), 1)) {}

SerialQueue::~SerialQueue() {
  // The last owner may let go on the scheduler's thread; waiting there would stall every
  // deadline in the process, so the queue's thread finishes on its own.
  if (detail::Scheduler::shared().isOwnThread()) workers_->detachOnDestroy();
}

void SerialQueue::enqueue(std::function<void()> work) {
  workers_->push([this, work = std::move(work)] {
    CurrentScope scope(this);
    work();
  });
}

}  // namespace zyvra::dispatch
