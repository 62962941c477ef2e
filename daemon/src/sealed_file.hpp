#pragma once

// Bytes that root checked, handed on to a reader that opens a path (nft, the core): a sealed
// memory file, so the reader gets exactly what was checked however the original changes.

#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace zyvra::daemon {

// A memory file holding `bytes`, sealed against every change; none when it cannot be made.
std::optional<tarvonic::common::UniqueFd> sealedFile(std::string_view name, std::string_view bytes);

// The path under which this process opens `fd` again.
std::string pathOfDescriptor(int fd);

}  // namespace zyvra::daemon
