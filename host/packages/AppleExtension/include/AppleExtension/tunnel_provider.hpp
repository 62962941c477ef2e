#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zyvra::apple_extension {

// Why a packet-tunnel provider was stopped; the numbers are the system's.
enum class ProviderStopReason : int {
  none = 0,
  userInitiated = 1,
  providerFailed = 2,
  noNetworkAvailable = 3,
  unrecoverableNetworkChange = 4,
  providerDisabled = 5,
  authenticationCanceled = 6,
  configurationFailed = 7,
  idleTimeout = 8,
  configurationDisabled = 9,
  configurationRemoved = 10,
  superceded = 11,
  userLogout = 12,
  userSwitch = 13,
  connectionFailed = 14,
  sleep = 15,
  appUpdate = 16,
};

enum class VPNStatus : int {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

// Texts for logs; a number outside the known cases reads "unknown" / "undefined".
std::string_view description(ProviderStopReason reason);
std::string_view description(VPNStatus status);

// The first descriptor from 0 to 1024 that is an attached tun device (/dev/net/tun).
std::optional<int> tunnelFileDescriptor();
// The interface name of that descriptor.
std::optional<std::string> interfaceName();

// Flushes the C streams and ends the process with status 0: at once without a delay (the call
// does not return), else after the delay on a thread of its own (the call returns at once).
// A negative or not-a-number delay counts as none; a huge one is capped at about 292 years.
void exitProcess(std::optional<double> afterSeconds);

}  // namespace zyvra::apple_extension
