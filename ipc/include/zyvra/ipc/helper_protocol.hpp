/*
 * Supplies the texts that go into a call's `sel` field, so that both ends of the socket can spell
 * a method the same way. `decode_call` accepts any non-empty selector, so a spelling changed on
 * one end alone still passes decoding. `uninstall` and `signOut` have no `resultBack:` part; the
 * other selectors end in it.
 */
#pragma once

// The daemon's methods as they cross the socket: one selector text each.

#include <string_view>

namespace zyvra::ipc::selector {

inline constexpr std::string_view kGetVersion = "getVersionWithConfigDir:resultBack:";
inline constexpr std::string_view kUninstall = "uninstall";
inline constexpr std::string_view kStartTarvonic =
    "startTarvonicWithHomeDir:configPath:set:resultBack:";
inline constexpr std::string_view kStopTarvonic = "stopTarvonicWithResultBack:";
inline constexpr std::string_view kReloadTarvonic = "reloadTarvonicWithResultBack:";
inline constexpr std::string_view kSignOut = "signOut";
inline constexpr std::string_view kTakeOverDNS = "takeOverDNSWithResultBack:";
inline constexpr std::string_view kRestoreDNS = "restoreDNSWithResultBack:";
inline constexpr std::string_view kWritePFConfig = "writePFConfig:resultBack:";
inline constexpr std::string_view kDeletePFConfig = "deletePFConfigWithResultBack:";
inline constexpr std::string_view kStartFirewall = "startFirewallWithResultBack:";
inline constexpr std::string_view kCloseFirewall = "closeFirewallWithResultBack:";

}  // namespace zyvra::ipc::selector
