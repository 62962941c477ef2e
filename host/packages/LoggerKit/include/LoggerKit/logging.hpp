#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Dispatch/serial_queue.hpp"

namespace tarvonic::common {
class UniqueFd;
}

// The small logging package under LoggerKit: destinations with a label and a serial queue,
// token and JSON rendering of lines, a level test, and delivery to the destinations of a label.
namespace zyvra::logger_kit::logging {

enum class Level { verbose = 0, debug = 1, info = 2, warning = 3, error = 4 };

inline constexpr Level kLowestLevel = Level::verbose;
inline constexpr std::string_view kDefaultFormat = "$DHH:mm:ss.SSS$d $C$L$c $N.$F:$l - $M";
// Opens the label of every destination's queue.
inline constexpr std::string_view kQueueLabelPrefix = "com.zyvra.logging.";

std::string_view levelText(Level level);

// The calling thread's name, or "main" on the process's first thread.
std::string threadName();

// Where the package's own complaints go (a failed write, a failed rotation): standard output
// unless set. A sink must not log through this package.
using DiagnosticsSink = std::function<void(std::string_view line)>;
void setDiagnosticsSink(DiagnosticsSink sink);
// Resets to standard output.
void resetDiagnosticsSink();
// A sink that writes each line and a newline to `fd`, which it keeps open.
DiagnosticsSink descriptorSink(std::shared_ptr<const tarvonic::common::UniqueFd> fd);
void printDiagnostic(std::string_view line);

// One line as handed to a destination's send.
struct Entry {
  Level level = kLowestLevel;
  std::string message;
  std::string thread;
  std::string file;
  std::string function;
  int line = 0;
  std::optional<nlohmann::json> context;
};

class BaseDestination {
 public:
  explicit BaseDestination(std::string label);
  virtual ~BaseDestination() = default;
  BaseDestination(const BaseDestination&) = delete;
  BaseDestination& operator=(const BaseDestination&) = delete;

  const std::string& label() const { return label_; }
  bool isMatch(std::string_view label) const { return label == label_; }
  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

  // Settings are made before the destination is added and read only afterwards.
  std::string format{kDefaultFormat};
  bool asynchronously = true;
  Level minLevel = kLowestLevel;
  // A message passes when every filter accepts it.
  std::vector<std::function<bool(std::string_view message)>> messageFilters;

  bool hasMessageFilters() const { return !messageFilters.empty(); }
  // The level test, then the filters on `message` (absent when not produced: filters refuse).
  bool shouldLevelBeLogged(Level level, std::string_view file, std::string_view function,
                           const std::optional<std::string>& message) const;

  // Writes one line; the formatted line, or none when nothing was written.
  virtual std::optional<std::string> send(const Entry& entry);

  // The line in this destination's format: "$J" first gives the JSON form (none when that
  // cannot be rendered), any other format its tokens.
  std::optional<std::string> formatMessage(const Entry& entry) const;

 protected:
  // Terminal colours, empty unless a destination turns them on.
  std::string reset;
  std::string escape;
  std::string levelColor[5];

 private:
  std::string label_;
  std::shared_ptr<dispatch::Queue> queue_;
};

// The destination set and the delivery by label.
class Logging {
 public:
  using Producer = std::function<std::string()>;

  static bool addDestination(std::shared_ptr<BaseDestination> destination);
  static bool removeDestination(const std::shared_ptr<BaseDestination>& destination);
  static void removeAllDestinations();
  static std::vector<std::shared_ptr<BaseDestination>> destinations();

  // Hands one line to the destinations bearing `dest` (every one when absent).
  static void custom(std::optional<std::string_view> dest, Level level, const Producer& message,
                     std::string_view file, std::string_view function, int line,
                     std::optional<nlohmann::json> context = std::nullopt);
  static void dispatchSend(std::optional<std::string_view> dest, Level level,
                           const Producer& message, const std::string& thread,
                           std::string_view file, std::string_view function, int line,
                           const std::optional<nlohmann::json>& context);
};

}  // namespace zyvra::logger_kit::logging
