// The tunables text that switches glibc's per-thread cache off, keeping what was already set.
#include "context/thread_cache_tunable.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvonic {
namespace {

// A missing value and an empty one both give the bare setting, and other tunables stay in front of
// the added one. nullopt means the text already names the cache count, whatever its value.
TEST(ThreadCacheTunableTest, AddsTheSettingUnlessTheCacheSizeIsAlreadyGiven) {
  struct Case {
    const char* current;
    std::optional<std::string> wanted;
  };
  // The near misses matter: tcache_max and tcache_count_x are other names, so the setting is still
  // added. A bare name without '=' counts as given.
  const Case cases[] = {
      {nullptr, "glibc.malloc.tcache_count=0"},
      {"", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_max=0", "glibc.malloc.tcache_max=0:glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_count_x=1",
       "glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_count=3", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.tcache_count=7:glibc.malloc.check=0", std::nullopt},
      {"glibc.malloc.tcache_count", std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming a null char pointer is not allowed, hence the substitute text.
    EXPECT_EQ(tunables_without_thread_cache(c.current), c.wanted)
        << (c.current == nullptr ? "(unset)" : c.current);
  }
}

}  // namespace
}  // namespace tarvonic
