#pragma once

// The screen kit's timed rules run on the runtime's scheduler; its tasks that nobody awaits go
// through the runtime's detach.

#include "router/detach.hpp"
#include "router/scheduler.hpp"

namespace appcore::components {

using Timing = router::Scheduler;
using FakeTiming = router::FakeScheduler;

inline void detach(QCoro::Task<void> task) { router::detach(std::move(task)); }

}  // namespace appcore::components
