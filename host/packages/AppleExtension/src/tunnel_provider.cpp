/*
 * Names stop reasons and VPN states, finds the tun descriptor this process holds, and ends the
 * process now or after a delay. Both tun queries run the same scan afresh on each call and cache
 * nothing, so the descriptor and the name come from separate looks at the descriptor table. The
 * delayed exit runs on a thread of its own.
 */
#include "AppleExtension/tunnel_provider.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

namespace zyvra::apple_extension {
namespace {

// Indexed by the enum's integer value, so the order matters: 0 reads "none", 16 reads "appUpdate",
// and 17 or a negative value reads "unknown".
constexpr std::array<std::string_view, 17> kStopReasonTexts{
    "none",
    "userInitiated",
    "providerFailed",
    "noNetworkAvailable",
    "unrecoverableNetworkChange",
    "providerDisabled",
    "authenticationCanceled",
    "configurationFailed",
    "idleTimeout",
    "configurationDisabled",
    "configurationRemoved",
    "superceded",
    "userLogout",
    "userSwitch",
    "connectionFailed",
    "sleep",
    "appUpdate",
};

constexpr std::array<std::string_view, 6> kStatusTexts{
    "invalid", "disconnected", "connecting", "connected", "reasserting", "disconnecting",
};

// The scan includes this number, so a tun descriptor above 1024 is not found.
constexpr int kLastScannedDescriptor = 1024;
constexpr char kTunDevice[] = "/dev/net/tun";

template <std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& texts, int value,
                        std::string_view other) {
  if (value < 0 || static_cast<std::size_t>(value) >= N) return other;
  return texts[static_cast<std::size_t>(value)];
}

// The device number of the tun clone device, looked up once per scan; the misc device 10:200 is
// the kernel's fixed number when the node is missing from this mount namespace.
dev_t tunDeviceNumber() {
  struct stat st {};
  if (::stat(kTunDevice, &st) == 0 && S_ISCHR(st.st_mode)) return st.st_rdev;
  return makedev(10, 200);
}

std::optional<std::string> attachedName(int fd) {
  ifreq request{};
  if (::ioctl(fd, TUNGETIFF, &request) != 0) return std::nullopt;
  // The length is bounded by the array size, so a name without a terminator is not read past its
  // end.
  return std::string(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
}

struct TunDescriptor {
  int fd;
  std::string name;
};

std::optional<TunDescriptor> findTun() {
  std::optional<dev_t> device;
  for (int fd = 0; fd <= kLastScannedDescriptor; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    // Filled at the first character device, so a scan that meets none does not look up the tun
    // node.
    if (!device) device = tunDeviceNumber();
    if (st.st_rdev != *device) continue;
    // A tun descriptor not yet bound to an interface carries no tunnel.
    if (auto name = attachedName(fd)) return TunDescriptor{fd, std::move(*name)};
  }
  return std::nullopt;
}

[[noreturn]] void flushAndExit() {
  // _exit runs no atexit handlers or static destructors and leaves stdio buffers unwritten, so
  // they are flushed first.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

std::string_view description(ProviderStopReason reason) {
  return lookup(kStopReasonTexts, static_cast<int>(reason), "unknown");
}

std::string_view description(VPNStatus status) {
  return lookup(kStatusTexts, static_cast<int>(status), "undefined");
}

std::optional<int> tunnelFileDescriptor() {
  if (auto tun = findTun()) return tun->fd;
  return std::nullopt;
}

std::optional<std::string> interfaceName() {
  if (auto tun = findTun()) return std::move(tun->name);
  return std::nullopt;
}

void exitProcess(std::optional<double> afterSeconds) {
  // An absent, NaN, zero or negative delay ends the process here, and the call does not return.
  if (!afterSeconds || std::isnan(*afterSeconds) || *afterSeconds <= 0) flushAndExit();
  using Nanos = std::chrono::nanoseconds;
  // The full maximum would round up to 2^63 as a double and no longer fit the integer; half of it
  // fits and is still about 146 years. An infinite delay ends at this cap too.
  constexpr double kMaxNanos = static_cast<double>(std::numeric_limits<Nanos::rep>::max() / 2);
  const double nanos = std::min(*afterSeconds * 1e9, kMaxNanos);
  std::thread([delay = Nanos(static_cast<Nanos::rep>(nanos))] {
    std::this_thread::sleep_for(delay);
    flushAndExit();
  }).detach();
}

}  // namespace zyvra::apple_extension
