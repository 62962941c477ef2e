#pragma once

// Reading and writing the package's files. Every file written here carries the user's account
// token, so it is created 0600 beside its target, synced and renamed over the target.

#include <filesystem>
#include <string>
#include <string_view>

#include "TarvonicConfig/config_error.hpp"

namespace zyvra::tarvonic_config {

enum class TextEncoding { utf8, ascii };

// The file's whole content as text; bytes not valid in `encoding` fail like an unreadable file.
Result<std::string> readText(const std::filesystem::path& file, TextEncoding encoding);

// Replaces `file` with `bytes` in one step: a reader sees the old content or the new one, and
// on failure the old content stays and no temporary is left.
Result<void> replaceFile(const std::filesystem::path& file, std::string_view bytes);

// Writes `text` to `file`; an empty text writes nothing. The write always goes through a
// temporary and a rename, with or without `atomically`, since a partly written file with the
// token in it is never wanted.
Result<void> writeConifgStr(std::string_view text, const std::filesystem::path& file,
                            bool atomically, TextEncoding encoding);

}  // namespace zyvra::tarvonic_config
