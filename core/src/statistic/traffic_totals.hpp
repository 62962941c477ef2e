#pragma once

#include <atomic>
#include <cstdint>

namespace tarvonic::statistic {

// The instance's byte totals over all sessions; they only grow (wrapping at 2^64).
struct TrafficTotals {
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};

  // Counting orders nothing else, so a relaxed add is enough.
  void add_upload(std::uint64_t n) { upload.fetch_add(n, std::memory_order_relaxed); }
  void add_download(std::uint64_t n) { download.fetch_add(n, std::memory_order_relaxed); }
};

}  // namespace tarvonic::statistic
