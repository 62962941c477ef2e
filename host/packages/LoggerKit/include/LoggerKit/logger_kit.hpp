#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "AppleExtension/file_handle.hpp"
#include "LoggerKit/file_destination.hpp"
#include "LoggerKit/level.hpp"
#include "LoggerKit/log.hpp"
#include "LoggerKit/log_date_formatter.hpp"

namespace zyvra::logger_kit {

class LoggerKit;

// How the log file rotates: `active` keeps `files` files of at most `maxSize` bytes each;
// deactivated is one file of 5 MiB that never rotates.
struct Logrotate {
  struct Active {
    int files = 1;
    std::int64_t maxSize = FileDestination::kDefaultMaxSize;
  };
  std::optional<Active> active;

  static Logrotate activated(int files, std::int64_t maxSize) { return {Active{files, maxSize}}; }
  static Logrotate deactivated() { return {}; }
  int fileAmount() const { return active ? active->files : 1; }
  std::int64_t fileMaxSize() const {
    return active ? active->maxSize : FileDestination::kDefaultMaxSize;
  }
};

// Decides a logger's file, rotation, format, dates and level. Every answer has a default.
class LoggerKitDelegate {
 public:
  virtual ~LoggerKitDelegate() = default;

  // Receives every record that passed the level test; the default writes it.
  virtual void logger(LoggerKit& logger, const Log& log);
  virtual std::optional<std::filesystem::path> logFileURL() const { return std::nullopt; }
  // None keeps the logging package's default, which is asynchronous.
  virtual std::optional<bool> shouldLoggerDestinationAsync(const LoggerKit&) const {
    return std::nullopt;
  }
  virtual Logrotate logrotate(const LoggerKit&) const { return Logrotate::deactivated(); }
  virtual std::optional<std::string> logFormat(const LoggerKit&) const { return "$M"; }
  virtual DateFormatterStyle logDateFormatter(const LoggerKit&) const {
    return DateFormatterStyle::ui;
  }
  // A handle its supplier keeps open; every line written to the log file is copied there.
  virtual std::shared_ptr<apple_extension::FileHandle> addtionFileHandle(const LoggerKit&) const {
    return nullptr;
  }
  virtual Level minLevel(const LoggerKit&) const { return Level::debug; }
};

// A log message, produced only when the line is written: a text, any value fmt can write, or
// a callable returning one.
class Message {
 public:
  Message(std::string text) : produce_([t = std::move(text)] { return t; }) {}
  Message(const char* text) : Message(std::string(text)) {}
  Message(std::string_view text) : Message(std::string(text)) {}
  template <class F>
  requires std::invocable<F&> Message(F producer)
      : produce_([p = std::move(producer)]() mutable { return plain(p()); }) {}
  template <class T>
  requires(!std::invocable<T&> && !std::convertible_to<T, std::string_view>) Message(const T& value)
      : Message(plain(value)) {}

  std::string operator()() const { return produce_(); }

 private:
  template <class T>
  static std::string plain(const T& value) {
    if constexpr (std::convertible_to<const T&, std::string_view>) {
      return std::string(std::string_view(value));
    } else {
      return fmt::to_string(value);
    }
  }
  std::function<std::string()> produce_;
};

// g++'s function signature cut to the function's own name: "void zyvra::HelperManager::
// startVPN(const Config&)" gives "startVPN".
std::string bareFunctionName(std::string_view signature);

// A labelled logger. Its delegate decides everything; without one nothing is logged.
class LoggerKit {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  static constexpr std::string_view kSharedLabel = "com.loggerKit.shared";
  static constexpr std::string_view kTunnelLabel = "com.loggerKit.tunnel";

  explicit LoggerKit(std::string label);
  LoggerKit(const LoggerKit&) = delete;
  LoggerKit& operator=(const LoggerKit&) = delete;

  static LoggerKit& shared();
  static LoggerKit& tunnel();

  const std::string& label() const { return label_; }

  std::shared_ptr<LoggerKitDelegate> delegate() const;
  // Stores the delegate, then (when there is one) replaces the file destination of its file.
  void setDelegate(std::shared_ptr<LoggerKitDelegate> delegate);

  // The record for a call that passes the level test (no level: no test) goes to the
  // delegate; the message is produced at most once, after the test.
  void log(std::optional<Level> level, const Message& message, std::optional<TimePoint> date,
           std::optional<std::string_view> file, std::optional<std::string_view> function,
           std::optional<int> line);

#define ZYVRA_LOGGER_KIT_LEVEL_METHOD(name, level)                                \
  void name(const Message& message, std::optional<TimePoint> date = Clock::now(), \
            std::source_location where = std::source_location::current()) {       \
    logAt(level, message, date, where);                                           \
  }
  ZYVRA_LOGGER_KIT_LEVEL_METHOD(verbose, Level::verbose)
  ZYVRA_LOGGER_KIT_LEVEL_METHOD(debug, Level::debug)
  ZYVRA_LOGGER_KIT_LEVEL_METHOD(info, Level::info)
  ZYVRA_LOGGER_KIT_LEVEL_METHOD(warning, Level::warning)
  ZYVRA_LOGGER_KIT_LEVEL_METHOD(error, Level::error)
  ZYVRA_LOGGER_KIT_LEVEL_METHOD(wtf, Level::wtf)
  ZYVRA_LOGGER_KIT_LEVEL_METHOD(nothing, std::nullopt)
#undef ZYVRA_LOGGER_KIT_LEVEL_METHOD

  // Kept once made; exposed for tests of the date styles.
  const LogDateFormatter& uiDateFormatter();
  const LogDateFormatter& tarvonicLogDateFormatter();

  // The file destination the delegate describes; none without a delegate.
  std::shared_ptr<FileDestination> makeFileDestination() const;

 private:
  void logAt(std::optional<Level> level, const Message& message, std::optional<TimePoint> date,
             const std::source_location& where);
  void installFileDestination();

  const std::string label_;
  mutable std::mutex mutex_;
  std::shared_ptr<LoggerKitDelegate> delegate_;
  std::once_flag uiOnce_, tarvonicOnce_;
  std::unique_ptr<LogDateFormatter> uiDateFormatter_, tarvonicLogDateFormatter_;
};

// The package's own name for the shared logger, which every caller uses.
inline LoggerKit& loggerKit() { return LoggerKit::shared(); }
inline LoggerKit& TunnelLogger() { return LoggerKit::tunnel(); }

}  // namespace zyvra::logger_kit
