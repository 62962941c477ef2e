#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "AppleExtension/console_pipe.hpp"
#include "LoggerKit/logger_kit.hpp"
#include "common/unique_fd.hpp"

namespace zyvra::daemon {

// Catches the daemon's standard output and error (the core's console output, the tools'
// complaints) and writes them, with the daemon's own lines, into `vpnLog.log` as the shared
// logger's delegate. Once started it stays on for the life of the process.
class ConsoleLogRedirect : public logger_kit::LoggerKitDelegate,
                           public std::enable_shared_from_this<ConsoleLogRedirect> {
 public:
  static constexpr std::string_view kLogFileName = "vpnLog.log";
  static constexpr int kLogFiles = 3;
  static constexpr std::int64_t kLogFileMaxSize = 15728640;

  static std::shared_ptr<ConsoleLogRedirect> make(std::filesystem::path logURL);
  // `vpnLog.log` inside a folder already opened and checked: every write, rotation included,
  // goes through that descriptor, so the folder's path swapped for a link later changes
  // nothing, and no folder is ever made on it.
  static std::shared_ptr<ConsoleLogRedirect> makeInFolder(tarvonic::common::UniqueFd folder);
  // `vpnLog.log` in the client's configuration folder.
  static std::filesystem::path logURLForFolder(std::string_view configDir);

  // Turns the capture on; a second call does nothing.
  void start();
  // Waits, at most `limit`, until what the streams hold has reached the log: the daemon ends
  // with _exit, which would drop it.
  void flush(std::chrono::milliseconds limit);
  bool shouldRedirectConsoleLog() const { return shouldRedirectConsoleLog_; }
  const std::filesystem::path& logURL() const { return logURL_; }

  std::optional<std::filesystem::path> logFileURL() const override { return logURL_; }
  std::optional<bool> shouldLoggerDestinationAsync(const logger_kit::LoggerKit&) const override {
    return false;
  }
  logger_kit::Logrotate logrotate(const logger_kit::LoggerKit&) const override {
    return logger_kit::Logrotate::activated(kLogFiles, kLogFileMaxSize);
  }
  std::optional<std::string> logFormat(const logger_kit::LoggerKit&) const override { return "$M"; }
  logger_kit::DateFormatterStyle logDateFormatter(const logger_kit::LoggerKit&) const override {
    return logger_kit::DateFormatterStyle::tarvonic;
  }
  logger_kit::Level minLevel(const logger_kit::LoggerKit&) const override {
    return logger_kit::Level::debug;
  }

 private:
  ConsoleLogRedirect(std::filesystem::path logURL, tarvonic::common::UniqueFd folder)
      : folder_(std::move(folder)), logURL_(std::move(logURL)) {}
  void redirectConsoleLog();

  std::once_flag started_;
  std::atomic<bool> shouldRedirectConsoleLog_ = false;
  std::atomic<int> chunksInFlight_ = 0;      // taken from a pipe, not yet logged
  const tarvonic::common::UniqueFd folder_;  // kept open for logURL_, when given
  const std::filesystem::path logURL_;
  std::optional<apple_extension::ConsolePipe> consolePipe_;
};

}  // namespace zyvra::daemon
