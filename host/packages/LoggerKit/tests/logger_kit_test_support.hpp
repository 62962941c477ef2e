#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "LoggerKit/logger_kit.hpp"
#include "LoggerKit/logging.hpp"

namespace zyvra::logger_kit::testing_support {

// A delegate whose answers a test sets and which keeps every record it receives.
class RecordingDelegate : public LoggerKitDelegate {
 public:
  std::optional<std::filesystem::path> url;
  std::optional<bool> async = false;
  Logrotate rotation = Logrotate::deactivated();
  std::optional<std::string> format = "$M";
  DateFormatterStyle dateStyle = DateFormatterStyle::ui;
  Level level = Level::debug;
  std::shared_ptr<apple_extension::FileHandle> extra;
  bool forward = false;  // also write the record, as the default does

  void logger(LoggerKit& logger, const Log& log) override {
    {
      std::lock_guard lock(mutex);
      records.push_back(log);
    }
    if (forward) LoggerKitDelegate::logger(logger, log);
  }
  std::optional<std::filesystem::path> logFileURL() const override { return url; }
  std::optional<bool> shouldLoggerDestinationAsync(const LoggerKit&) const override {
    return async;
  }
  Logrotate logrotate(const LoggerKit&) const override { return rotation; }
  std::optional<std::string> logFormat(const LoggerKit&) const override { return format; }
  DateFormatterStyle logDateFormatter(const LoggerKit&) const override { return dateStyle; }
  std::shared_ptr<apple_extension::FileHandle> addtionFileHandle(const LoggerKit&) const override {
    return extra;
  }
  Level minLevel(const LoggerKit&) const override { return level; }

  std::vector<Log> taken() {
    std::lock_guard lock(mutex);
    return records;
  }

  std::mutex mutex;
  std::vector<Log> records;
};

// Every test starts and ends with an empty destination set and the standard sink.
class CleanLogging : public ::testing::Test {
 protected:
  void SetUp() override { logging::Logging::removeAllDestinations(); }
  void TearDown() override {
    logging::Logging::removeAllDestinations();
    logging::resetDiagnosticsSink();
  }
};

}  // namespace zyvra::logger_kit::testing_support
