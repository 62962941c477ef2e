#pragma once

// The events sink. Analytics never leave the machine: each event is one JSON line
// {"name", "parameters"} appended to "$XDG_STATE_HOME/zyvra/events.jsonl" (0600), which is kept
// under 1 MiB with one backup, "events.jsonl.1".

#include <cstdint>
#include <filesystem>
#include <string>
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
};

}  // namespace appcore::tools::analytics
