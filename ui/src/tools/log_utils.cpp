/*
 * Appends timestamped lines to a log file and shifts that file into numbered backups when the next
 * line would pass a length limit. log() builds the line, measures it against the file on disk,
 * calls rollFiles() if needed and then appends. The size is asked from the disk at each call, so
 * no counter has to be kept in step. init() must come before log(); a second init() throws.
 */
#include "tools/log_utils.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "tools/file_utils.hpp"

namespace appcore::tools {

std::string_view levelPrefix(Level level) {
  switch (level) {
    case Level::trace:
      return "trace";
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  // Reached only by a value cast from outside the enumerators, which then counts as info.
  return "info";
}

void LogUtils::init(std::filesystem::path dirPath, std::string fileName, std::int64_t maxLength) {
  if (initialised_) throw std::logic_error("LogUtils is set up once");
  initialised_ = true;
  dirPath_ = std::move(dirPath);
  fileName_ = std::move(fileName);
  maxLength_ = maxLength;
  // A console note, not a fault: stdout, so that stderr carries only what went wrong.
  std::cout << "LogUtils dirPath: " << dirPath_.string() << ", fileName: " << fileName_
            << ", fileCount: " << kFileCountLimit << ", maxLength: " << maxLength_ << "\n";
}

std::filesystem::path LogUtils::currentFile() const { return dirPath_ / (fileName_ + ".log"); }

std::filesystem::path LogUtils::backupFile(int n) const {
  return dirPath_ / (fileName_ + "." + std::to_string(n) + ".log");
}

std::string LogUtils::formatTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction: -1 µs gives
  // 0 s and -1, corrected here to -1 s and 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction / 1000);
  if (fraction % 1000 != 0) text += fmt::format("{:03}", fraction % 1000);
  return text + "Z";
}

std::size_t LogUtils::utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xc0) == 0x80) continue;  // continuation byte
    units += byte >= 0xf0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

// Runs from the highest number down so that each rename finds its target free: 98 is deleted, 97
// becomes 98, down to 1 becoming 2. The current file must exist, or the last rename throws.
void LogUtils::rollFiles() const {
  for (int n = kFileCountLimit - 1; n >= 1; --n) {
    const auto backup = backupFile(n);
    std::error_code error;
    if (!std::filesystem::exists(backup, error)) continue;
    if (n == kFileCountLimit - 1) {
      std::filesystem::remove(backup);
    } else {
      std::filesystem::rename(backup, backupFile(n + 1));
    }
  }
  std::filesystem::rename(currentFile(), backupFile(1));
}

void LogUtils::log(std::string_view text, Level level) {
  if (!initialised_) throw std::logic_error("LogUtils used before init");
  const auto path = currentFile();
  const std::string line = formatTime(clock_()) + "\t【" + std::string(levelPrefix(level)) + "】" +
                           std::string(text) + "\n";
  // The line is not echoed to the console: it may carry the token.
  std::error_code error;
  // A missing file sets the error, which skips the roll and leaves the creation to appendFile. A
  // sum of exactly maxLength_ still fits, and a line longer than the limit is written whole.
  const auto size = std::filesystem::file_size(path, error);
  if (!error && static_cast<std::int64_t>(size + utf16Length(line)) > maxLength_) rollFiles();
  FileUtils::appendFile(line, path);
}

std::vector<std::string> LogUtils::readLogsAsLines() const {
  std::vector<std::string> lines;
  std::istringstream in(FileUtils::readFile(currentFile()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void LogUtils::clear() const {
  // Deleting a missing file is no error here. The numbered backups stay.
  std::error_code error;
  std::filesystem::remove(currentFile(), error);
  if (error) throw FileError("cannot delete " + currentFile().string() + ": " + error.message());
}

}  // namespace appcore::tools
