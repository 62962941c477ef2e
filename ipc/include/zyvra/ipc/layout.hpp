#pragma once

// Where the daemon and its installation live; the daemon, the installer and the client all read
// these names from here.

#include <string_view>

namespace zyvra::ipc {

inline constexpr std::string_view kHelperIdentifier = "com.zyvra.zyvra-mac.Helper";

// Root's folder for the socket (0711), and the socket itself (0666, callers checked by uid).
inline constexpr std::string_view kSocketDir = "/run/com.zyvra.zyvra-mac.Helper";
inline constexpr std::string_view kSocketPath = "/run/com.zyvra.zyvra-mac.Helper/helper.sock";

inline constexpr std::string_view kHelperExecutablePath =
    "/usr/local/libexec/zyvra/com.zyvra.zyvra-mac.Helper";

inline constexpr std::string_view kSocketUnitPath =
    "/etc/systemd/system/com.zyvra.zyvra-mac.Helper.socket";
inline constexpr std::string_view kServiceUnitPath =
    "/etc/systemd/system/com.zyvra.zyvra-mac.Helper.service";

// The uids besides root that may call the daemon, one per line, written at install.
inline constexpr std::string_view kAllowedUidsDir = "/etc/com.zyvra.zyvra-mac.Helper";
inline constexpr std::string_view kAllowedUidsPath = "/etc/com.zyvra.zyvra-mac.Helper/allowed-uids";

}  // namespace zyvra::ipc
