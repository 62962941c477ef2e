/*
 * While an instance lives, the shared logger hands its messages to a delegate that stores level
 * and text under a mutex, and readers get a copy, so a test may look while other threads still
 * log. Its end leaves the logger with no delegate, whichever was set before, so captures must not
 * overlap.
 */
#pragma once

// Keeps what the daemon logs through the shared logger while it is in scope, without writing.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoggerKit/logger_kit.hpp"

namespace zyvra::daemon::testing {

class LogCapture {
 public:
  struct Line {
    std::optional<logger_kit::Level> level;
    std::string message;
  };

  LogCapture() { logger_kit::LoggerKit::shared().setDelegate(delegate_); }
  ~LogCapture() { logger_kit::LoggerKit::shared().setDelegate(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(delegate_->mutex);
    return delegate_->lines;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> messages;
    for (const auto& line : lines()) messages.push_back(line.message);
    return messages;
  }

 private:
  struct Delegate final : logger_kit::LoggerKitDelegate {
    void logger(logger_kit::LoggerKit&, const logger_kit::Log& log) override {
      std::lock_guard lock(mutex);
      lines.push_back({log.level, log.message});
    }
    std::mutex mutex;
    std::vector<Line> lines;
  };
  // Initialised before the constructor's body runs, which hands it to the logger.
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
};

}  // namespace zyvra::daemon::testing
