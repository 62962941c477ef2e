#pragma once

// Where the daemon and its installation live; the daemon, the installer and the client all read
// these names from here.

#include <string_view>

#include "zyvra/helper_identity.hpp"

namespace zyvra::ipc {

inline constexpr std::string_view kHelperIdentifier = ZYVRA_HELPER_IDENTIFIER;

// Root's folder for the socket (0711), and the socket itself (0666, callers checked by uid).
inline constexpr std::string_view kSocketDir = "/run/" ZYVRA_HELPER_IDENTIFIER;
inline constexpr std::string_view kSocketPath = "/run/" ZYVRA_HELPER_IDENTIFIER "/helper.sock";

inline constexpr std::string_view kHelperExecutablePath =
    "/usr/local/libexec/zyvra/" ZYVRA_HELPER_IDENTIFIER;

inline constexpr std::string_view kSocketUnitPath =
    "/etc/systemd/system/" ZYVRA_HELPER_IDENTIFIER ".socket";
inline constexpr std::string_view kServiceUnitPath =
    "/etc/systemd/system/" ZYVRA_HELPER_IDENTIFIER ".service";

// The uids besides root that may call the daemon, one per line, written at install.
inline constexpr std::string_view kAllowedUidsDir = "/etc/" ZYVRA_HELPER_IDENTIFIER;
inline constexpr std::string_view kAllowedUidsPath =
    "/etc/" ZYVRA_HELPER_IDENTIFIER "/allowed-uids";

}  // namespace zyvra::ipc
