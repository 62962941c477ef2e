#pragma once

// The events sink. Analytics never leave the machine: each event is one JSON line
// {"name", "parameters"} appended to "$XDG_STATE_HOME/zyvra/events.jsonl" (0600), which is kept
// under 1 MiB with one backup, "events.jsonl.1".

#include <QCoroTask>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace appcore::tools::analytics {

// Parameters in the order they were added; every value is text.
using EventParameters = std::vector<std::pair<std::string, std::string>>;

struct FirebaseUtils {
  static constexpr std::uintmax_t kMaxFileBytes = 1u << 20;

  // Never raises and never blocks on anything but the local file; a failure loses the event.
  static void setEvent(const std::string& name, const EventParameters& parameters);
  // $XDG_STATE_HOME (default ~/.local/state) + "/zyvra/events.jsonl".
  static std::filesystem::path eventsFile();

  // Opens the events layer and installs the error handler: QML warnings, critical messages and
  // failures escaping detach() become "crash" records (firebase_init.cpp). The hosted service's
  // options are not used.
  static QCoro::Task<void> init();
  // The user of later crash records.
  static QCoro::Task<void> setUserId(std::string id);
  // False for what is not recorded: an HTTP 304, and the image and scene-graph messages.
  static bool isRecorded(std::string_view category, std::string_view message);
  // One "crash" record with "source", "message" and "userId", when isRecorded.
  static void recordError(std::string_view source, std::string_view category,
                          std::string_view message);
};

}  // namespace appcore::tools::analytics
