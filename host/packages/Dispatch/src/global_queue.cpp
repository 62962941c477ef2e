/*
 * Serves all global queues from one pool: each class has its own GlobalQueue object, which differs
 * only in its label and hands its work to the shared workers. Pool and queues are made on first
 * use and kept until the process ends.
 */
#include "Dispatch/global_queue.hpp"

#include <array>
#include <string>
#include <thread>

#include "workers.hpp"

namespace zyvra::dispatch {

namespace {

detail::Workers& pool() {
  // Lives for the process: work may still be handed to it while statics are destroyed.
  static auto* workers = new detail::Workers("dispatch.global", globalPoolSize());
  return *workers;
}

class GlobalQueue final : public Queue {
 public:
  explicit GlobalQueue(std::string label) : Queue(std::move(label)) {}

 private:
  void enqueue(std::function<void()> work) override {
    // The bare `this` stays valid because globalQueue never frees its queues.
    pool().push([this, work = std::move(work)] {
      CurrentScope scope(this);
      work();
    });
  }
};

// Indexed by the value of QoSClass, so the order must follow the enum: userInitiated is 3 and
// takes the fourth label.
constexpr std::array<const char*, 6> kLabels = {
    "com.zyvra.global.background",       "com.zyvra.global.utility",
    "com.zyvra.global.default",          "com.zyvra.global.user-initiated",
    "com.zyvra.global.user-interactive", "com.zyvra.global.unspecified"};

}  // namespace

std::size_t globalPoolSize() {
  unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; the pool then gets two threads.
  return cpus == 0 ? 2 : cpus;
}

std::shared_ptr<Queue> globalQueue(QoSClass qos) {
  static auto* queues = [] {
    auto* made = new std::array<std::shared_ptr<Queue>, kLabels.size()>();
    for (std::size_t i = 0; i < kLabels.size(); ++i) {
      (*made)[i] = std::make_shared<GlobalQueue>(kLabels[i]);
    }
    return made;
  }();
  return (*queues)[static_cast<std::size_t>(qos)];
}

}  // namespace zyvra::dispatch
