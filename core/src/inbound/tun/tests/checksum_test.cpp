// The Internet checksum of the tun's packets, ours and the one the stack's lwIP calls: the same
// sums as the plain two-bytes-at-a-time routines for every length and alignment.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "inbound/tun/ip_packet.hpp"

extern "C" std::uint16_t lwip_standard_chksum(const void* dataptr, int len);

namespace tarvonic {
namespace {

using inbound::tun::checksum_add;
using inbound::tun::checksum_finish;

// RFC 1071 as written: big-endian pairs from the first byte, a last odd byte as a high byte.
std::uint32_t reference_sum(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  std::uint64_t s = sum;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) s += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
  if (i < bytes.size()) s += std::uint32_t{bytes[i]} << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint32_t>(s);
}

// lwIP's own routine: words in this machine's order from the first even address, a byte before
// it counted high and the sum swapped back at the end.
std::uint16_t reference_lwip(const void* dataptr, int len) {
  const auto* pb = static_cast<const std::uint8_t*>(dataptr);
  std::uint16_t t = 0;
  std::uint32_t sum = 0;
  const bool odd = (reinterpret_cast<std::uintptr_t>(pb) & 1) != 0;
  if (odd && len > 0) {
    reinterpret_cast<std::uint8_t*>(&t)[1] = *pb++;
    --len;
  }
  for (; len > 1; len -= 2, pb += 2) {
    std::uint16_t w;
    std::memcpy(&w, pb, 2);
    sum += w;
  }
  if (len > 0) reinterpret_cast<std::uint8_t*>(&t)[0] = *pb;
  sum += t;
  sum = (sum >> 16) + (sum & 0xffff);
  sum = (sum >> 16) + (sum & 0xffff);
  if (odd) sum = ((sum & 0xff) << 8) | ((sum & 0xff00) >> 8);
  return static_cast<std::uint16_t>(sum);
}

struct Fill {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Fill> fills() {
  std::mt19937 rng(61);
  std::vector<std::uint8_t> random(70000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  return {{"random", random},
          {"all ones", std::vector<std::uint8_t>(70000, 0xff)},
          {"zeros", std::vector<std::uint8_t>(70000, 0)},
          {"ones then zeros", [] {
             std::vector<std::uint8_t> v(70000, 0);
             std::memset(v.data(), 0xff, 35000);
             return v;
           }()}};
}

// Lengths around every step of the wide loop, whole packets and the largest one, each from
// four alignments.
const std::vector<std::size_t> kLengths = {0,  1,    2,    3,    4,    5,    7,     8,     15,
                                           16, 17,   19,   20,   31,   33,   40,    63,    64,
                                           65, 1459, 1460, 1480, 1500, 9000, 65535, 65536, 69990};

TEST(ChecksumTest, WideSumsEqualPairwiseOnesForEveryLengthAndAlignment) {
  for (const auto& fill : fills()) {
    for (std::size_t start = 0; start < 4; ++start) {
      for (std::size_t len : kLengths) {
        const auto bytes = std::span(fill.bytes).subspan(start, len);
        for (std::uint32_t carried : {0u, 0x1234u, 0xffffu}) {
          EXPECT_EQ(checksum_add(carried, bytes), reference_sum(carried, bytes))
              << fill.name << ", from " << start << ", " << len << " bytes, carried " << carried;
        }
      }
    }
  }
}

TEST(ChecksumTest, SumsInPiecesEqualTheSumOfTheWhole) {
  const auto all = fills();
  const auto& bytes = all[0].bytes;
  for (std::size_t cut : {2u, 20u, 40u, 1460u}) {
    const auto whole = checksum_add(0, std::span(bytes).first(3000));
    const auto pieces = checksum_add(checksum_add(0, std::span(bytes).first(cut)),
                                     std::span(bytes).subspan(cut, 3000 - cut));
    EXPECT_EQ(checksum_finish(pieces), checksum_finish(whole)) << "cut at " << cut;
  }
}

TEST(ChecksumTest, TheStacksRoutineGivesLwipsResultFromAnyAddress) {
  for (const auto& fill : fills()) {
    for (std::size_t start = 0; start < 4; ++start) {
      for (std::size_t len : kLengths) {
        const auto* p = fill.bytes.data() + start;
        EXPECT_EQ(lwip_standard_chksum(p, static_cast<int>(len)),
                  reference_lwip(p, static_cast<int>(len)))
            << fill.name << ", from " << start << ", " << len << " bytes";
      }
    }
  }
  EXPECT_EQ(lwip_standard_chksum(fills()[0].bytes.data(), -1), 0);
}

// The library's calls go through the dynamic linker, which finds the program's definition first.
TEST(ChecksumTest, TheStackCallsThisRoutine) {
  void* found = ::dlsym(RTLD_DEFAULT, "lwip_standard_chksum");
  ASSERT_NE(found, nullptr) << ::dlerror();
  EXPECT_EQ(found, reinterpret_cast<void*>(&lwip_standard_chksum));
}

}  // namespace
}  // namespace tarvonic
