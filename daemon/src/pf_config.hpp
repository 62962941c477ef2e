#pragma once

// The packet-filter rule file in the working folder, reached through the folder's descriptor
// so that no link there is followed.

#include <optional>
#include <string>
#include <string_view>

namespace zyvra::daemon {

class PfConfig {
 public:
  // Replaces the file with `rules`: a new file beside it, synced, renamed over it. False when
  // that failed.
  static bool write(std::string_view rules);
  // True when the file is gone afterwards, also when there was none.
  static bool removeIfPresent();
  // Deletes the file; the reason when it could not be deleted, a missing file included.
  static std::optional<std::string> remove();
};

}  // namespace zyvra::daemon
