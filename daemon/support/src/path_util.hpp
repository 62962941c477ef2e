#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"
#include "zyvra/helper_identity.hpp"

namespace zyvra::daemon {

// The daemon's folders and the files kept there. Asking for a path first makes sure its folder
// exists. A folder is used only when it is a real folder (no link) owned by the daemon's user;
// files in it are opened through the folder's descriptor, never through a link.
class PathUtil {
 public:
  static constexpr std::string_view kIdentifier = ZYVRA_HELPER_IDENTIFIER;
  // Gone at restart; holds the daemon's socket and the packet-filter file.
  static constexpr std::string_view kWorkingFolder = "/run/" ZYVRA_HELPER_IDENTIFIER;
  static constexpr mode_t kWorkingFolderMode = 0711;
  // Kept across restarts: the DNS backup must outlive a crash followed by a reboot, as the
  // changed DNS settings do.
  static constexpr std::string_view kStateFolder = "/var/lib/" ZYVRA_HELPER_IDENTIFIER;
  static constexpr mode_t kStateFolderMode = 0700;
  static constexpr mode_t kFileMode = 0600;

  // Set once at start (tests use folders of their own).
  static void setFolders(std::filesystem::path workingFolder, std::filesystem::path stateFolder);

  static std::string helperTmpPath();
  static std::string helperStatePath();
  static std::string pfConfPath();
  static std::string backupDNSPath();

  // The folder, made when missing and checked; none when it cannot be made or is not ours.
  static std::optional<tarvonic::common::UniqueFd> openWorkingFolder();
  static std::optional<tarvonic::common::UniqueFd> openStateFolder();

  // Opens `name` inside `folder` without following a link (created with kFileMode); an invalid
  // descriptor with errno set on failure.
  static tarvonic::common::UniqueFd openFile(const tarvonic::common::UniqueFd& folder,
                                             std::string_view name, int flags);
  // Replaces `name` inside `folder` by a file holding `content`: written under a temporary name
  // of its own, synced and renamed into place, so a crash leaves the old file or the new one,
  // never a part. False when that failed; the old file then stays.
  static bool replaceFile(const tarvonic::common::UniqueFd& folder, std::string_view name,
                          std::string_view content);
  // The two files by their folder: invalid when the folder or the file cannot be opened.
  static tarvonic::common::UniqueFd openPfConf(int flags);
  static tarvonic::common::UniqueFd openBackupDNS(int flags);
};

}  // namespace zyvra::daemon
