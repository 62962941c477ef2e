/*
 * A steady timer that rearms itself from its own handler trims the heap once per period on the
 * given executor.
 */
#include "context/memory_trim.hpp"

#include <malloc.h>

namespace tarvonic {

MemoryTrim::MemoryTrim(const boost::asio::any_io_executor& ex,
                       std::chrono::steady_clock::duration period)
    : timer_(ex), period_(period) {
  arm();
}

MemoryTrim::~MemoryTrim() = default;

bool MemoryTrim::release_retained_memory() { return ::malloc_trim(0) != 0; }

void MemoryTrim::arm() {
  timer_.expires_after(period_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // Destroying the timer cancels the wait, and the handler may then run after `this` is gone, so
    // it must return before touching a member.
    if (ec) return;
    release_retained_memory();
    arm();
  });
}

}  // namespace tarvonic
