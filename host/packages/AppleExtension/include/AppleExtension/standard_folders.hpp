#pragma once

#include <filesystem>
#include <optional>

namespace zyvra::apple_extension {

// $HOME when it is an absolute path, else the account's home folder; none when neither is known.
std::optional<std::filesystem::path> homeFolder();
// The XDG variable `variable` when it holds an absolute path (relative ones are ignored, as the
// XDG rules ask), else `belowHome` inside the home folder.
std::optional<std::filesystem::path> xdgFolder(const char* variable,
                                               const std::filesystem::path& belowHome);
// The documents folder of the desktop's user-dirs.dirs, ~/Documents without one.
std::optional<std::filesystem::path> documentsFolder();

}  // namespace zyvra::apple_extension
