#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace zyvra::apple_extension {

// Writes `data` to a new file beside `target`, flushes it to disk and renames it over `target`:
// readers see the old file or the new one, never a part. False on any failure, `target` as it was.
bool replaceFileAtomically(const std::filesystem::path& target, std::string_view data, mode_t mode);

}  // namespace zyvra::apple_extension
