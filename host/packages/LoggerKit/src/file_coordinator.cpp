#include "LoggerKit/file_coordinator.hpp"

#include <map>
#include <memory>
#include <string>

namespace zyvra::logger_kit {

std::unique_lock<std::mutex> FileCoordinator::lock(const std::filesystem::path& path) {
  // A process writes a handful of log files, so the table stays small; it is never freed,
  // because a holder may still be waiting on a lock while the process ends.
  static auto* tableMutex = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  const std::string key = (ec ? path : absolute).lexically_normal().string();
  std::mutex* entry = nullptr;
  {
    std::lock_guard guard(*tableMutex);
    auto& slot = (*locks)[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    entry = slot.get();
  }
  return std::unique_lock<std::mutex>(*entry);
}

}  // namespace zyvra::logger_kit
