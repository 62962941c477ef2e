/*
 * Gives tests a private folder that lives as long as its TempFolder object, and reads whole files
 * back for comparison.
 */
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zyvra::apple_extension::testing_support {

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string.
inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() /
                           ("apple-ext-" + std::to_string(::getpid()) + "-XXXXXX"))
                              .string();
    // mkdtemp writes the chosen name over the six X's, so it needs a mutable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, perhaps while the other object still uses
  // it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zyvra::apple_extension::testing_support
