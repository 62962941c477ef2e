#pragma once

#include <cstddef>
#include <memory>

#include "Dispatch/queue.hpp"

namespace zyvra::dispatch {

// Classes of the global queues. Every class runs on the same pool, one thread per CPU;
// the class only names the queue.
enum class QoSClass {
  background,
  utility,
  defaultClass,
  userInitiated,
  userInteractive,
  unspecified
};

// The concurrent queue of a class: work may run at the same time on several pool threads.
std::shared_ptr<Queue> globalQueue(QoSClass qos = QoSClass::defaultClass);

// Threads of the pool behind every global queue.
std::size_t globalPoolSize();

}  // namespace zyvra::dispatch
