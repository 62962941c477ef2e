#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace tarvonic {

// Gives memory that the allocator keeps after a burst of connections back to the system. Freed
// blocks stay with each thread's arena otherwise, and a process that once served many
// connections would hold their memory for good.
class MemoryTrim {
 public:
  static constexpr std::chrono::seconds kPeriod{10};

  // Trims every `period` on `ex` until destroyed or the context stops.
  explicit MemoryTrim(const boost::asio::any_io_executor& ex,
                      std::chrono::steady_clock::duration period = kPeriod);
  ~MemoryTrim();
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // One trim of every arena now; whether anything went back.
  static bool release_retained_memory();

 private:
  void arm();

  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
};

}  // namespace tarvonic
