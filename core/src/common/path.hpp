#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace tarvonic::common {

// The process's configuration directory: the home folder of the latest start. Each start sets
// its own, so nothing of one start's home reaches the next.
Result<void> set_config_dir(std::filesystem::path dir);
// Fails with "path is not initialized" before the first set.
Result<std::filesystem::path> config_dir();

}  // namespace tarvonic::common
