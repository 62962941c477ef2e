// The region the reactor's per-socket records live in: every slot keeps what was written to it,
// slots come back for reuse, and the programs' operator new sends those records there.
#include "context/slot_region.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace tarvonic {
namespace {

// Fills a slot with a pattern of its owner's; `holds` checks it is whole.
void stamp(void* slot, std::size_t size, std::uint8_t owner) { std::memset(slot, owner, size); }
bool holds(const void* slot, std::size_t size, std::uint8_t owner) {
  const auto* b = static_cast<const std::uint8_t*>(slot);
  for (std::size_t i = 0; i < size; ++i) {
    if (b[i] != owner) return false;
  }
  return true;
}

TEST(SlotRegionTest, SlotsAreApartAlignedAndKeepTheirBytes) {
  SlotRegion region(168, 64);
  EXPECT_EQ(region.slot_size(), 176u);
  std::vector<void*> slots;
  for (int i = 0; i < 64; ++i) {
    void* p = region.take();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    EXPECT_TRUE(region.owns(p));
    stamp(p, region.slot_size(), static_cast<std::uint8_t>(i + 1));
    slots.push_back(p);
  }
  // Full: the caller goes to the heap.
  EXPECT_EQ(region.take(), nullptr);
  EXPECT_EQ(region.in_use(), 64u);
  // Every other slot back, then taken again: the others are untouched, and no slot is handed
  // out twice.
  for (std::size_t i = 0; i < slots.size(); i += 2) region.give_back(slots[i]);
  EXPECT_EQ(region.in_use(), 32u);
  std::set<void*> again;
  for (int i = 0; i < 32; ++i) {
    void* p = region.take();
    ASSERT_NE(p, nullptr);
    again.insert(p);
    stamp(p, region.slot_size(), 0xEE);
  }
  EXPECT_EQ(again.size(), 32u);
  EXPECT_EQ(region.take(), nullptr);
  for (std::size_t i = 1; i < slots.size(); i += 2) {
    EXPECT_EQ(again.count(slots[i]), 0u);
    EXPECT_TRUE(holds(slots[i], region.slot_size(), static_cast<std::uint8_t>(i + 1))) << i;
  }
}

TEST(SlotRegionTest, OwnsOnlyItsOwnSlots) {
  SlotRegion region(40, 4);
  auto heap = std::make_unique<char[]>(48);
  // Before its mapping exists it owns nothing.
  EXPECT_FALSE(region.owns(heap.get()));
  void* p = region.take();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(region.owns(p));
  EXPECT_FALSE(region.owns(heap.get()));
  EXPECT_FALSE(region.owns(static_cast<char*>(p) + region.slot_size() * 4));
  EXPECT_FALSE(region.owns(static_cast<char*>(p) - 1));
  region.give_back(p);
  EXPECT_EQ(region.in_use(), 0u);
}

TEST(SlotRegionTest, ThreadsTakingAndGivingBackNeverShareASlot) {
  SlotRegion region(64, 4 * 256);
  std::vector<std::thread> threads;
  std::vector<int> lost(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto owner = static_cast<std::uint8_t>(t + 1);
      std::vector<void*> mine;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 200; ++i) {
          void* p = region.take();
          if (p == nullptr) continue;
          stamp(p, region.slot_size(), owner);
          mine.push_back(p);
        }
        for (void* p : mine) {
          if (!holds(p, region.slot_size(), owner)) ++lost[static_cast<std::size_t>(t)];
          region.give_back(p);
        }
        mine.clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lost, std::vector<int>(4, 0));
  EXPECT_EQ(region.in_use(), 0u);
}

// The sockets of a new context each get a record from the region, and it has them back when the
// context goes.
TEST(SlotRegionTest, TheReactorsRecordsComeFromTheRegion) {
#if !TARVONIC_REPLACES_NEW
  GTEST_SKIP() << "a sanitizer's operator new is in use";
#else
  ASSERT_GT(descriptor_record_size(), 0u);
  const std::size_t before = descriptor_slots().in_use();
  {
    boost::asio::io_context io;
    std::vector<boost::asio::ip::udp::socket> sockets;
    for (int i = 0; i < 32; ++i) {
      sockets.emplace_back(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    }
    EXPECT_GE(descriptor_slots().in_use(), before + 32);
  }
  EXPECT_EQ(descriptor_slots().in_use(), before);
#endif
}

}  // namespace
}  // namespace tarvonic
