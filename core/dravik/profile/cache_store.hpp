#pragma once

#include <lmdb.h>

#include <cstdint>
#include <filesystem>

#include "common/error.hpp"

namespace tarvonic::profile {

// The process-wide embedded key-value store behind the fake-IP cache file, opened (and created)
// in `dir` by each start that keeps one. A store open before, in another start's home, is
// closed once the new one is open; the starts of one id follow each other, so the earlier
// start's users are gone by then. A failed open leaves no store open.
Result<void> open_cache_store(const std::filesystem::path& dir);

// Closes the open store, if any: a start without one must not write into an earlier home.
void close_cache_store();

// The open store, or nullptr when none is open.
MDB_env* cache_store();
// Changes each time another store is opened: handles of the old one are no use then.
std::uint64_t cache_store_generation();

}  // namespace tarvonic::profile
