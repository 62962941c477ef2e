#pragma once

// Small text files of the configuration folder. Files are made owner-only (0600) and folders 0700:
// the user file and the operation log carry the token.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace appcore::tools {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileUtils {
  // The file's text; the empty text when it does not exist. Raises when it cannot be read.
  static std::string readFile(const std::filesystem::path& path);
  // Replaces the file's content (atomically, by a sibling file renamed over it), creating its
  // folders first. Raises FileError when that fails.
  static void writeFile(std::string_view text, const std::filesystem::path& path);
  // Appends to the file, creating it and its folders when missing.
  static void appendFile(std::string_view text, const std::filesystem::path& path);
  static void createFolders(const std::filesystem::path& folder);
};

}  // namespace appcore::tools
