#pragma once

// The daemon's one preference, `isHelperRunning`: true from the start of a service run until it
// ends through its exit path. True at start means the last run ended without it (a crash, a
// kill, a sign-out), so DNS may still point at the tunnel.

#include <string_view>

namespace zyvra::daemon {

class HelperState {
 public:
  static constexpr std::string_view kIsHelperRunning = "isHelperRunning";
  // One JSON object in the state folder, replaced whole and synced at each write.
  static constexpr std::string_view kFileName = "defaults.json";

  // An absent or unreadable value reads as false.
  static bool isHelperRunning();
  // False when it could not be written.
  static bool setHelperRunning(bool running);
};

}  // namespace zyvra::daemon
