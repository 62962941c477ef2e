#pragma once

// The size-limited, rolling writer of the operation log: "<name>.log" and the backups
// "<name>.<n>.log", 1 the newest, at most 99 files in all.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace appcore::tools {

enum class Level { trace, debug, info, warning, error, fatal };
std::string_view levelPrefix(Level level);

class LogUtils {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr int kFileCountLimit = 99;

  // Settable once: a second init is a programming error.
  void init(std::filesystem::path dirPath, std::string fileName, std::int64_t maxLength);
  void setClock(Clock clock) { clock_ = std::move(clock); }

  // Writes one line; the line is on disk when the call returns. File errors raise.
  void log(std::string_view text, Level level = Level::info);
  std::vector<std::string> readLogsAsLines() const;
  void clear() const;

  std::filesystem::path currentFile() const;
  std::filesystem::path backupFile(int n) const;
  std::int64_t maxLength() const { return maxLength_; }

  // "2024-05-06T07:08:09.123Z", or with six fraction digits when the microseconds are not zero.
  static std::string formatTime(std::chrono::system_clock::time_point time);
  // The length in UTF-16 code units of UTF-8 text.
  static std::size_t utf16Length(std::string_view utf8);

 private:
  void rollFiles() const;

  std::int64_t maxLength_ = 0;
  std::filesystem::path dirPath_;
  std::string fileName_;
  bool initialised_ = false;
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
};

}  // namespace appcore::tools
