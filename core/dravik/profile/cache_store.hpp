#pragma once

#include <lmdb.h>

#include <filesystem>

#include "common/error.hpp"

namespace tarvonic::profile {

// The process-wide embedded key-value store behind the fake-IP cache file: opened (and created)
// at most once per process, never closed. A second open fails with
// "cachefile is already initialized".
Result<void> open_cache_store(const std::filesystem::path& dir);

// The open store, or nullptr when it was never opened in this process.
MDB_env* cache_store();

}  // namespace tarvonic::profile
