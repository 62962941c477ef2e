// What a burst leaves with the allocator goes back to the system, on demand and on the timer.
#include "context/memory_trim.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace tarvonic {
namespace {

using namespace std::chrono_literals;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr std::size_t kBlocks = 96 * 1024;
constexpr std::size_t kBlockSize = 1024;

// A worker's burst: many connection-sized blocks, of which a few stay alive and pin the rest of
// the arena, as the records of long-lived connections do.
std::vector<std::unique_ptr<char[]>> burst_leaving_a_few() {
  std::vector<std::unique_ptr<char[]>> all(kBlocks);
  for (auto& b : all) {
    b = std::make_unique<char[]>(kBlockSize);
    b[0] = 1;
  }
  std::vector<std::unique_ptr<char[]>> kept;
  for (std::size_t i = 0; i < all.size(); i += 64) kept.push_back(std::move(all[i]));
  return kept;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(MemoryTrimTest, ABurstsFreedMemoryGoesBackOnTheTimer) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own memory";
  std::vector<std::unique_ptr<char[]>> kept;
  std::thread([&] { kept = burst_leaving_a_few(); }).join();
  const std::size_t before = resident_bytes();
  boost::asio::io_context io;
  MemoryTrim trim(io.get_executor(), 10ms);
  io.run_for(200ms);
  const std::size_t after = resident_bytes();
  EXPECT_LT(after + kBlocks * kBlockSize / 2, before)
      << "resident before " << before << ", after " << after;
}

}  // namespace
}  // namespace tarvonic
