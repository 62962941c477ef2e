/*
 * Keeps the one process-wide log pipeline and carries events through it. The macros ask enabled,
 * then call emit, which formats the line and hands it to the current writer. install must come
 * first: until then events are dropped, and set_filter and set_writer return an error. The lowest
 * level the filter can pass is also kept in an atomic, so most rejected events need no lock.
 */
#include "dravik-tracing/log.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "dravik-tracing/format.hpp"
#include "dravik-tracing/pipeline.hpp"

namespace tarvonic::tracing {

namespace {

// The filter is read in place under a shared lock, while the writer is swapped atomically and
// needs none.
struct Pipeline {
  std::shared_mutex filter_mutex;
  Filter filter;
  std::atomic<std::shared_ptr<Writer>> writer;
};

// Below every level: nothing passes. Events less severe than this are dropped with one load.
constexpr int kOff = static_cast<int>(Level::Error) + 1;
std::atomic<int> g_max_level{kOff};

// Set once and kept for the life of the process, so readers need no lock to reach it.
std::atomic<Pipeline*> g_pipeline{nullptr};
// Makes the check and the store in install one step, so two callers can't both succeed.
std::mutex g_install_mutex;

// For "warn,dravik=info" this is Info, so Trace and Debug stop at the first comparison.
int level_threshold(const Filter& filter) {
  auto most = filter.max_level();
  return most ? static_cast<int>(*most) : kOff;
}

void write_event(Level level, std::string_view target, const char* file, int line,
                 std::string_view message, const Fields* fields) {
  // Asked again because emit can be called without the macros. A true answer also proves that the
  // pipeline pointer is set, which the code below relies on.
  if (!enabled(level, target)) return;
  Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
  try {
    // Each thread reuses its own buffer, which keeps its capacity between lines and needs no lock.
    thread_local std::string buffer;
    buffer.clear();
    format_line(buffer, std::chrono::system_clock::now(),
                Event{level, target, source_path(file), line, message, fields});
    // The loaded shared pointer lasts until write returns, so a writer replaced meanwhile stays
    // alive for this line.
    pipeline->writer.load(std::memory_order_acquire)->write(buffer);
  } catch (...) {
    // A log line that can't be built is dropped; logging never fails its caller.
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

Result<void> install(Filter filter, std::shared_ptr<Writer> writer) {
  std::lock_guard lock(g_install_mutex);
  if (g_pipeline.load(std::memory_order_acquire) != nullptr) {
    return fail(ErrorKind::AlreadyExists, "a global default trace dispatcher has already been set");
  }
  // Worked out before the filter is moved away.
  int threshold = level_threshold(filter);
  auto* pipeline = new Pipeline{{}, std::move(filter), {}};
  pipeline->writer.store(std::move(writer), std::memory_order_release);
  g_pipeline.store(pipeline, std::memory_order_release);
  // Opened last, once the pipeline it leads to is in place.
  g_max_level.store(threshold, std::memory_order_release);
  return {};
}

bool installed() { return g_pipeline.load(std::memory_order_acquire) != nullptr; }

Result<void> set_filter(Filter filter) {
  Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
  if (pipeline == nullptr) return fail(ErrorKind::Other, "log pipeline is not installed");
  std::unique_lock lock(pipeline->filter_mutex);
  int threshold = level_threshold(filter);
  pipeline->filter = std::move(filter);
  // Stored under the lock, so that concurrent calls can't leave one call's threshold beside
  // another's filter.
  g_max_level.store(threshold, std::memory_order_release);
  return {};
}

Result<void> set_writer(std::shared_ptr<Writer> writer) {
  Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
  if (pipeline == nullptr) return fail(ErrorKind::Other, "log pipeline is not installed");
  pipeline->writer.store(std::move(writer), std::memory_order_release);
  return {};
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < g_max_level.load(std::memory_order_relaxed)) return false;
  Pipeline* pipeline = g_pipeline.load(std::memory_order_acquire);
  if (pipeline == nullptr) return false;
  std::shared_lock lock(pipeline->filter_mutex);
  return pipeline->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, const char* file, int line, std::string message) {
  write_event(level, target, file, line, message, nullptr);
}

void emit(Level level, std::string_view target, const char* file, int line, std::string message,
          const Fields& fields) {
  write_event(level, target, file, line, message, &fields);
}

// `held_back` is written only when the line is let through. With two lines per window, five calls
// give two passes and three refusals, and the first pass in a later window reports 3.
bool LineBudget::allow(std::uint64_t& held_back) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // A window starts at the first call after the last one ran out. The held count is kept across
  // this reset, since the next line let through has to report it.
  if (now - window_start_ >= window_) {
    window_start_ = now;
    used_ = 0;
  }
  if (used_ >= per_window_) {
    ++held_;
    return false;
  }
  ++used_;
  held_back = held_;
  held_ = 0;
  return true;
}

}  // namespace tarvonic::tracing
