#pragma once

// Whether the programs' operator new (replaced_new.cpp) is in use: not under a sanitizer, which
// brings its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVONIC_REPLACES_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TARVONIC_REPLACES_NEW 0
#endif
#endif
#ifndef TARVONIC_REPLACES_NEW
#define TARVONIC_REPLACES_NEW 1
#endif

#include <atomic>
#include <cstddef>
#include <mutex>

namespace tarvonic {

// Fixed-size slots in one mapping of their own, apart from the heap. For small records that their
// owner keeps for good once made: the reactor keeps every per-socket record it ever made in a free
// list, one for each socket open at the peak. Made on the heap between a burst's connection blocks,
// each of them keeps a page of freed memory resident after the burst; here they lie together.
// Thread-safe; the mapping is reserved on the first take and used as slots are first handed out.
class SlotRegion {
 public:
  // `slot_size` is rounded up to 16 bytes.
  SlotRegion(std::size_t slot_size, std::size_t capacity) noexcept;
  ~SlotRegion();
  SlotRegion(const SlotRegion&) = delete;
  SlotRegion& operator=(const SlotRegion&) = delete;

  // A free slot, or nullptr when all are taken or the mapping could not be made.
  void* take() noexcept;
  // Whether `p` points into this region; only such a pointer may be given back.
  bool owns(const void* p) const noexcept;
  void give_back(void* p) noexcept;

  std::size_t slot_size() const noexcept { return slot_; }
  // Slots taken and not given back.
  std::size_t in_use() const noexcept;

 private:
  const std::size_t slot_;
  const std::size_t capacity_;
  std::atomic<char*> base_{nullptr};
  bool map_failed_ = false;
  mutable std::mutex mu_;
  std::size_t touched_ = 0;  // slots handed out at least once
  void* free_ = nullptr;     // given-back slots, each holding the next
  std::size_t in_use_ = 0;
};

// The region of the reactor's per-socket records; global operator new sends requests of exactly
// their size here (anything else of that size comes along, which does no harm).
SlotRegion& descriptor_slots() noexcept;
// The size of those records; 0 where the reactor in use is not known here.
std::size_t descriptor_record_size() noexcept;

}  // namespace tarvonic
