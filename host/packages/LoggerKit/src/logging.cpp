/*
 * Keeps the process-wide set of log destinations and delivers each line to those that accept it.
 * custom notes the calling thread's name and passes on to dispatchSend, which filters by label,
 * level and message, builds an entry and runs the destination's send on that destination's serial
 * queue, waiting for it unless the destination is asynchronous. Destinations and the diagnostics
 * sink are shared state, each under its own mutex, and both are copied out before use so that no
 * lock is held while other code runs.
 */
#include "LoggerKit/logging.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include "AppleExtension/date_formatter.hpp"
#include "common/unique_fd.hpp"

namespace zyvra::logger_kit::logging {
namespace {

// A synchronous destination makes its caller wait this long at most; a line still queued
// then is written later, in order, rather than holding the caller for good.
constexpr auto kSyncWriteBound = std::chrono::seconds(10);

// The package's state is never destroyed: threads may log while the process ends.
std::mutex& destinationsMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::vector<std::shared_ptr<BaseDestination>>& destinationSet() {
  static auto* set = new std::vector<std::shared_ptr<BaseDestination>>;
  return *set;
}

std::mutex& sinkMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<const DiagnosticsSink>& sinkSlot() {
  static auto* sink = new std::shared_ptr<const DiagnosticsSink>;
  return *sink;
}

void writeLine(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view left = text;
  // write may take only part of the text, so the rest is offered again. An interrupted call is
  // retried; another error, or no progress, drops what is left.
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string cutFunction(std::string_view function) {
  return std::string(function.substr(0, function.find('('))) + "()";
}

std::string fileName(std::string_view path, bool withExtension) {
  std::filesystem::path p{std::string(path)};
  // stem() removes only the last extension: a.test.cpp gives a.test.
  return (withExtension ? p.filename() : p.stem()).string();
}

}  // namespace

std::string_view levelText(Level level) {
  switch (level) {
    case Level::verbose:
      return "VERBOSE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
  }
  return "";
}

std::string threadName() {
  // On Linux the main thread's id equals the process id, so it is recognised without relying on
  // its name.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "";
  return name;
}

// An empty sink is stored as null, which sends later lines back to standard output.
void setDiagnosticsSink(DiagnosticsSink sink) {
  auto stored = sink ? std::make_shared<const DiagnosticsSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sinkMutex());
  sinkSlot() = std::move(stored);
}

void resetDiagnosticsSink() { setDiagnosticsSink(nullptr); }

DiagnosticsSink descriptorSink(std::shared_ptr<const tarvonic::common::UniqueFd> fd) {
  // The sink shares ownership of the descriptor, which therefore stays open as long as a copy of
  // the sink exists.
  return [fd = std::move(fd)](std::string_view line) { writeLine(fd->get(), line); };
}

void printDiagnostic(std::string_view line) {
  std::shared_ptr<const DiagnosticsSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    // The pointer is copied under the lock and called after it is released. The sink may then
    // print or replace the sink itself without blocking, and it stays alive until its call ends.
    sink = sinkSlot();
  }
  if (sink) {
    (*sink)(line);
    return;
  }
  writeLine(STDOUT_FILENO, line);
}

// The queue's name is read from label_, since label has been moved from by then; label_ must
// therefore stay declared before queue_.
BaseDestination::BaseDestination(std::string label)
    : label_(std::move(label)),
      queue_(dispatch::SerialQueue::make(std::string(kQueueLabelPrefix) + label_)) {}

// Filters are joined by "and": one refusal drops the line. With filters set, a missing message is
// refused, so the caller has to build the text first; without filters the level alone decides.
bool BaseDestination::shouldLevelBeLogged(Level level, std::string_view, std::string_view,
                                          const std::optional<std::string>& message) const {
  if (level < minLevel) return false;
  if (messageFilters.empty()) return true;
  if (!message) return false;
  return std::all_of(messageFilters.begin(), messageFilters.end(),
                     [&](const auto& accept) { return accept(*message); });
}

std::optional<std::string> BaseDestination::send(const Entry& entry) {
  return formatMessage(entry);
}

// A format that starts with $J gives a JSON object and ignores the rest of the format. Otherwise
// each "$" and the letter after it are replaced, and other characters are copied.
std::optional<std::string> BaseDestination::formatMessage(const Entry& entry) const {
  if (format.starts_with("$J")) {
    nlohmann::json json = {{"timestamp", std::chrono::duration<double>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()},
                           {"level", static_cast<int>(entry.level)},
                           {"message", entry.message},
                           {"thread", entry.thread},
                           {"file", entry.file},
                           {"function", entry.function},
                           {"line", entry.line}};
    if (entry.context) json["context"] = *entry.context;
    try {
      return json.dump();
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;  // text that is not UTF-8
    }
  }
  std::string out;
  const auto levelIndex = static_cast<std::size_t>(entry.level);
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A "$" at the very end has no letter to read and is copied as it is.
    if (format[i] != '$' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char token = format[++i];
    switch (token) {
      case 'M':
        out += entry.message;
        break;
      case 'L':
        out += levelText(entry.level);
        break;
      case 'N':
        out += fileName(entry.file, false);
        break;
      case 'n':
        out += fileName(entry.file, true);
        break;
      case 'F':
        out += entry.function;
        break;
      case 'l':
        out += std::to_string(entry.line);
        break;
      case 'T':
        out += entry.thread;
        break;
      case 'C':
        out += escape + levelColor[levelIndex];
        break;
      case 'c':
        out += reset;
        break;
      case 'X':
        // Context that can't be dumped adds nothing, and the rest of the line is kept.
        if (entry.context) {
          try {
            out += entry.context->dump();
          } catch (const nlohmann::json::exception&) {
          }
        }
        break;
      case 'D': {
        // The date pattern runs up to "$d". In $DHH:mm$d $M, i is 1 and end is 7, so the pattern
        // is the five characters HH:mm, and i moves to 8, the closing letter, which the loop then
        // steps past. Without "$d" the pattern takes the rest of the format.
        const auto end = format.find("$d", i + 1);
        const std::string pattern =
            format.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
        out += apple_extension::DateFormatter(pattern).string(std::chrono::system_clock::now());
        i = end == std::string::npos ? format.size() : end + 1;
        break;
      }
      default:
        // An unknown letter keeps its "$", so $$ stays $$.
        out += '$';
        out += token;
    }
  }
  return out;
}

// Destinations are compared by pointer, so two objects for the same file both fit in the set; null
// and repeats return false.
bool Logging::addDestination(std::shared_ptr<BaseDestination> destination) {
  if (!destination) return false;
  std::lock_guard lock(destinationsMutex());
  auto& set = destinationSet();
  if (std::find(set.begin(), set.end(), destination) != set.end()) return false;
  set.push_back(std::move(destination));
  return true;
}

bool Logging::removeDestination(const std::shared_ptr<BaseDestination>& destination) {
  std::lock_guard lock(destinationsMutex());
  auto& set = destinationSet();
  const auto it = std::find(set.begin(), set.end(), destination);
  if (it == set.end()) return false;
  set.erase(it);
  return true;
}

void Logging::removeAllDestinations() {
  std::lock_guard lock(destinationsMutex());
  destinationSet().clear();
}

std::vector<std::shared_ptr<BaseDestination>> Logging::destinations() {
  std::lock_guard lock(destinationsMutex());
  // A copy made under the lock, so callers can walk it while others add or remove; its pointers
  // keep removed destinations alive meanwhile.
  return destinationSet();
}

void Logging::custom(std::optional<std::string_view> dest, Level level, const Producer& message,
                     std::string_view file, std::string_view function, int line,
                     std::optional<nlohmann::json> context) {
  // The thread name is taken here, on the caller's thread, because send may run on a queue's
  // thread.
  dispatchSend(dest, level, message, threadName(), file, function, line, context);
}

void Logging::dispatchSend(std::optional<std::string_view> dest, Level level,
                           const Producer& message, const std::string& thread,
                           std::string_view file, std::string_view function, int line,
                           const std::optional<nlohmann::json>& context) {
  // Filled at the first matching destination that has message filters, and reused from there on.
  // Until then the producer runs again for each destination that accepts the line, so it should
  // give the same text each time.
  std::optional<std::string> kept;
  for (const auto& destination : destinations()) {
    if (dest && !destination->isMatch(*dest)) continue;
    if (!destination->queue()) continue;
    if (destination->hasMessageFilters() && !kept) kept = message();
    if (!destination->shouldLevelBeLogged(level, file, function, kept)) continue;
    // The work owns its entry and destination, because it can outlive this call when the
    // destination is asynchronous or the wait below times out.
    auto entry =
        std::make_shared<Entry>(Entry{level, kept ? *kept : message(), thread, std::string(file),
                                      cutFunction(function), line, context});
    auto work = [destination, entry] {
      try {
        destination->send(*entry);
      } catch (const std::exception& e) {
        // A destination that throws costs only its own line; the loop goes on to the others.
        printDiagnostic(std::string("LoggerKit: a destination failed: ") + e.what());
      }
    };
    const auto& queue = destination->queue();
    if (destination->asynchronously) {
      queue->async(std::move(work));
    } else if (queue->isCurrent()) {
      work();  // a line logged from the destination's own work would wait for itself
    } else {
      auto done = queue->submit(std::move(work));
      // Reaching the bound cancels nothing: the work stays queued and the next destination gets
      // its turn.
      done.wait_for(kSyncWriteBound);
    }
  }
}

}  // namespace zyvra::logger_kit::logging
