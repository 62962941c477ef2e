#pragma once

#include <sys/types.h>

#include <optional>

#include "AppleExtension/bytes.hpp"
#include "AppleExtension/url.hpp"

namespace zyvra::apple_extension::file_manager {

// File operations by URL, on the URL's decoded path. None of them throws.
bool fileExists(const Url& url);
// Also tells whether the item is a folder, when `isDirectory` is given.
bool fileExists(const Url& url, bool* isDirectory);
// Writes the file whole (atomically), with `permissions` or 0644; true on success.
bool createFile(const Url& url, const std::optional<Bytes>& contents = std::nullopt,
                std::optional<mode_t> permissions = std::nullopt);
std::optional<Bytes> contents(const Url& url);
bool isReadableFile(const Url& url);
bool isWritableFile(const Url& url);
bool isExecutableFile(const Url& url);
// The item exists and this user may remove it from its folder (the sticky bit included).
bool isDeletableFile(const Url& url);

// The user's standard folders as folder URLs: Application Support is $XDG_DATA_HOME, Caches
// $XDG_CACHE_HOME, Library ~/.local, Documents the desktop's documents folder.
std::optional<Url> applicationSupportDirectory();
std::optional<Url> cachesDirectory();
std::optional<Url> libraryDirectory();
std::optional<Url> documentDirectory();

}  // namespace zyvra::apple_extension::file_manager
