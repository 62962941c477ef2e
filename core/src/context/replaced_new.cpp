// The program's global operator new and delete: the ordinary heap, except that blocks of exactly
// the reactor's per-socket record size come from their own region (see slot_region.hpp). Linked
// into the programs that run the core and its tests, not into the core library.
#include <cstdlib>
#include <new>

#include "context/slot_region.hpp"

#if TARVONIC_REPLACES_NEW

namespace {

void* heap_block(std::size_t size) {
  if (size == 0) size = 1;
  while (true) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* block(std::size_t size) {
  if (size != 0 && size == tarvonic::descriptor_record_size()) {
    if (void* p = tarvonic::descriptor_slots().take()) return p;
  }
  return heap_block(size);
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto& slots = tarvonic::descriptor_slots();
  if (slots.owns(p)) {
    slots.give_back(p);
  } else {
    std::free(p);
  }
}

}  // namespace

void* operator new(std::size_t size) { return block(size); }
void* operator new[](std::size_t size) { return block(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return block(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return block(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

#endif
