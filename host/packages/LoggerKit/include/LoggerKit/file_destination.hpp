#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "AppleExtension/file_handle.hpp"
#include "Dispatch/serial_queue.hpp"
#include "LoggerKit/logging.hpp"

namespace zyvra::logger_kit {

// Appends each line to a log file, rotates it by size keeping `logFileAmount` files, and mirrors
// each written line into an optional handle that someone else keeps open. The file and its
// rotated siblings are reached through a descriptor of their folder and never through a link,
// since the daemon writes as root into a folder the user owns.
class FileDestination : public logging::BaseDestination {
 public:
  static constexpr std::int64_t kDefaultMaxSize = 5242880;
  // Opens the destination's complaints.
  static constexpr std::string_view kMessagePrefix = "LoggerKit FileDestination: ";
  static constexpr std::string_view kDefaultLogFileName = "loggerkit.log";

  // Without a URL: a file in the user's caches folder, and a random label, so labelled
  // deliveries never reach it.
  FileDestination(std::optional<std::filesystem::path> logFileURL, std::string label);

  std::optional<std::filesystem::path> logFileURL;
  bool syncAfterEachWrite = false;
  std::shared_ptr<apple_extension::FileHandle> addtionFileHandle;
  std::int64_t logFileMaxSize = kDefaultMaxSize;
  int logFileAmount = 1;

  bool colored() const { return colored_; }
  void setColored(bool on);

  std::optional<std::string> send(const logging::Entry& entry) override;

  bool validateSaveFile(const std::string& str);
  void rotateFile(const std::filesystem::path& url);
  bool saveToFile(const std::string& str);
  bool write(const std::string& data, const std::filesystem::path& url);
  // Seeks to the end, writes, syncs when asked, closes when asked; throws std::system_error.
  void write(const std::string& data, apple_extension::FileHandle& handle, bool closeWhenFinish);
  // True when the file was removed or was not there.
  bool deleteLogFile();

  const std::shared_ptr<dispatch::Queue>& accessQueue();

  // The name of rotated file `index`: "x.log" gives "x.<index>.log".
  static std::filesystem::path rotatedPath(const std::filesystem::path& url, int index);

 private:
  static std::optional<std::filesystem::path> defaultLogFileURL();

  bool colored_ = false;
  std::once_flag accessQueueOnce_;
  std::shared_ptr<dispatch::Queue> accessQueue_;
};

}  // namespace zyvra::logger_kit
