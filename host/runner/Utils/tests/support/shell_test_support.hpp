/*
 * Small helpers for tests that work with files and the environment: reading and writing text, a
 * temporary folder, and a variable set for a scope.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "temp_folder.hpp"

namespace zyvra::testing_support {

using apple_extension::testing_support::readText;
using apple_extension::testing_support::TempFolder;

// Makes missing parent folders first and replaces a file that is already there.
inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable for the scope's life (none: unset), then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string, because the pointer from getenv may not outlive the setenv below.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object, as a literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zyvra::testing_support
