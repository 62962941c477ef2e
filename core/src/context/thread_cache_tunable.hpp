#pragma once

#include <optional>
#include <string>

namespace tarvonic {

// glibc keeps up to seven freed blocks of every small size in a cache per thread, where no trim
// reaches them. After a burst of connections those blocks lie scattered through each worker's
// heap and keep its pages resident. The cache can only be switched off by a tunable read when a
// program starts.

// The tunables text that also switches the cache off, from the one the program has (null when
// unset); nothing when that already sets the cache's size, which then stands.
std::optional<std::string> tunables_without_thread_cache(const char* current);

// Starts this program again, the same arguments and surroundings, with the cache off, unless the
// tunables already say how large it is. Returns when it does not (other platforms, or no restart
// possible), and the program goes on as it is. Call first in main, before any thread starts.
void restart_without_thread_cache(char** argv) noexcept;

}  // namespace tarvonic
