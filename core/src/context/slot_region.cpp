/*
 * Hands out equal slots from one anonymous mapping, made by the first take. A take pops the list
 * of given-back slots first and only then cuts a fresh slot; give_back pushes onto that list,
 * whose links live inside the free slots themselves. The mutex guards the list and the counters,
 * while owns reads just the atomic base and takes no lock.
 */
#include "context/slot_region.hpp"

#include <sys/mman.h>

#include <boost/asio/detail/config.hpp>
#include <new>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>
#elif defined(BOOST_ASIO_HAS_KQUEUE)
#include <boost/asio/detail/kqueue_reactor.hpp>
#endif

namespace tarvonic {

namespace {

constexpr std::size_t kAlign = 16;
// Room for far more sockets than a process may open (it is only reserved, not used).
constexpr std::size_t kDescriptorCapacity = 1u << 20;

}  // namespace

// Rounds up to whole 16-byte units, so 168 becomes (168 + 15) / 16 * 16 = 176. A slot holds at
// least one pointer, which the free list needs.
SlotRegion::SlotRegion(std::size_t slot_size, std::size_t capacity) noexcept
    : slot_((std::max(slot_size, sizeof(void*)) + kAlign - 1) / kAlign * kAlign),
      capacity_(capacity) {}

SlotRegion::~SlotRegion() {
  if (char* base = base_.load()) ::munmap(base, slot_ * capacity_);
}

void* SlotRegion::take() noexcept {
  std::lock_guard lock(mu_);
  if (free_ != nullptr) {
    void* p = free_;
    free_ = *static_cast<void**>(p);
    ++in_use_;
    return p;
  }
  char* base = base_.load(std::memory_order_relaxed);
  if (base == nullptr) {
    if (map_failed_) return nullptr;
    void* m = ::mmap(nullptr, slot_ * capacity_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      // A failed mapping is remembered, so later takes return nullptr without another system call.
      map_failed_ = true;
      return nullptr;
    }
    base = static_cast<char*>(m);
    // Pairs with the acquire load in owns, which runs without the mutex.
    base_.store(base, std::memory_order_release);
  }
  if (touched_ == capacity_) return nullptr;
  ++in_use_;
  // Fresh slots go out in address order, so pages beyond the highest one used are not touched.
  return base + slot_ * touched_++;
}

bool SlotRegion::owns(const void* p) const noexcept {
  const char* base = base_.load(std::memory_order_acquire);
  const char* c = static_cast<const char*>(p);
  return base != nullptr && c >= base && c < base + slot_ * capacity_;
}

void SlotRegion::give_back(void* p) noexcept {
  std::lock_guard lock(mu_);
  *static_cast<void**>(p) = free_;
  free_ = p;
  --in_use_;
}

std::size_t SlotRegion::in_use() const noexcept {
  std::lock_guard lock(mu_);
  return in_use_;
}

std::size_t descriptor_record_size() noexcept {
#if defined(BOOST_ASIO_HAS_EPOLL)
  return sizeof(boost::asio::detail::epoll_reactor::descriptor_state);
#elif defined(BOOST_ASIO_HAS_KQUEUE)
  return sizeof(boost::asio::detail::kqueue_reactor::descriptor_state);
#else
  return 0;
#endif
}

SlotRegion& descriptor_slots() noexcept {
  // Never destroyed: blocks from it may still be freed while the program's statics go.
  alignas(SlotRegion) static unsigned char storage[sizeof(SlotRegion)];
  // Placement new into static storage allocates nothing, so operator new can reach this without
  // calling itself.
  static SlotRegion* region =
      new (storage) SlotRegion(descriptor_record_size(), kDescriptorCapacity);
  return *region;
}

}  // namespace tarvonic
