#pragma once

#include <filesystem>
#include <mutex>

namespace zyvra::logger_kit {

// Serialises the users of one file in this process: one lock per absolute path.
class FileCoordinator {
 public:
  static std::unique_lock<std::mutex> lock(const std::filesystem::path& path);
};

}  // namespace zyvra::logger_kit
