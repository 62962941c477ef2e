#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarvonic::tracing {

// Five levels, from most to least verbose.
enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// The value of one named field: text is written quoted with escapes, the rest plain.
class FieldValue {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  FieldValue(const char* text) : value_(std::string(text)) {}
  FieldValue(std::string text) : value_(std::move(text)) {}
  FieldValue(std::string_view text) : value_(std::string(text)) {}
  FieldValue(bool flag) : value_(flag) {}
  template <std::signed_integral T>
  FieldValue(T number) : value_(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T number)
      : value_(static_cast<std::uint64_t>(number)) {}
  template <std::floating_point T>
  FieldValue(T number) : value_(static_cast<double>(number)) {}

  const Storage& storage() const { return value_; }

 private:
  Storage value_;
};

struct Field {
  std::string name;
  FieldValue value;
};

// Further fields after the message, in the order they are written.
using Fields = std::vector<Field>;

// Whether an event of this level and target passes the process-wide filter. Before the log
// pipeline is installed nothing passes.
bool enabled(Level level, std::string_view target);

// Writes one event; callers go through the TV_* macros so a filtered event costs no formatting.
void emit(Level level, std::string_view target, const char* file, int line, std::string message);
void emit(Level level, std::string_view target, const char* file, int line, std::string message,
          const Fields& fields);

// A budget for lines that outside input can cause: at most `per_window` lines in each window;
// the first line let through after some were held back learns how many.
class LineBudget {
 public:
  LineBudget(std::size_t per_window, std::chrono::steady_clock::duration window)
      : per_window_(per_window), window_(window) {}
  bool allow(std::uint64_t& held_back);

 private:
  std::mutex mutex_;
  const std::size_t per_window_;
  const std::chrono::steady_clock::duration window_;
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t used_ = 0;
  std::uint64_t held_ = 0;
};

}  // namespace tarvonic::tracing

#define TV_LOG(level, target, ...)                                                            \
  do {                                                                                        \
    if (::tarvonic::tracing::enabled(level, target)) {                                        \
      ::tarvonic::tracing::emit(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
    }                                                                                         \
  } while (0)

// `fields` is an expression of type tracing::Fields, evaluated only when the event passes:
//   TV_INFO_FIELDS("tarvonic::x", (tracing::Fields{{"peer", addr}, {"bytes", n}}), "closed");
#define TV_LOG_FIELDS(level, target, fields, ...)                                            \
  do {                                                                                       \
    if (::tarvonic::tracing::enabled(level, target)) {                                       \
      ::tarvonic::tracing::emit(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__), \
                                fields);                                                     \
    }                                                                                        \
  } while (0)

#define TV_TRACE(target, ...) TV_LOG(::tarvonic::tracing::Level::Trace, target, __VA_ARGS__)
#define TV_DEBUG(target, ...) TV_LOG(::tarvonic::tracing::Level::Debug, target, __VA_ARGS__)
#define TV_INFO(target, ...) TV_LOG(::tarvonic::tracing::Level::Info, target, __VA_ARGS__)
#define TV_WARN(target, ...) TV_LOG(::tarvonic::tracing::Level::Warn, target, __VA_ARGS__)
#define TV_ERROR(target, ...) TV_LOG(::tarvonic::tracing::Level::Error, target, __VA_ARGS__)

#define TV_TRACE_FIELDS(target, fields, ...) \
  TV_LOG_FIELDS(::tarvonic::tracing::Level::Trace, target, fields, __VA_ARGS__)
#define TV_DEBUG_FIELDS(target, fields, ...) \
  TV_LOG_FIELDS(::tarvonic::tracing::Level::Debug, target, fields, __VA_ARGS__)
#define TV_INFO_FIELDS(target, fields, ...) \
  TV_LOG_FIELDS(::tarvonic::tracing::Level::Info, target, fields, __VA_ARGS__)
#define TV_WARN_FIELDS(target, fields, ...) \
  TV_LOG_FIELDS(::tarvonic::tracing::Level::Warn, target, fields, __VA_ARGS__)
#define TV_ERROR_FIELDS(target, fields, ...) \
  TV_LOG_FIELDS(::tarvonic::tracing::Level::Error, target, fields, __VA_ARGS__)
