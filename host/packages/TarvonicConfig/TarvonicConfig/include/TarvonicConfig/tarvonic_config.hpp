#pragma once

// The application's typed copy of the tunnel core's configuration file. Every field is optional
// and starts absent; absent and "present with a zero or empty value" stay different states.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarvonicConfig/config_error.hpp"

namespace zyvra::tarvonic_config {

inline constexpr std::string_view version = "0.1.7";

enum class LogLevel { trace, debug, info, warn, error };

std::string_view rawValue(LogLevel level);
// None for any other text; the comparison is exact and case-sensitive.
std::optional<LogLevel> logLevelFromRawValue(std::string_view text);

struct Tun {
  std::optional<bool> enable{};
  std::optional<std::vector<std::string>> dnsHijack{};
  std::optional<bool> autoRoute{};
  std::optional<bool> autoDetectInterface{};

  bool operator==(const Tun&) const = default;
};

struct Trace {
  std::optional<std::string> logPath{};
  std::optional<std::uint64_t> maxFileSize{};
  std::optional<std::uint64_t> maxFiles{};

  bool operator==(const Trace&) const = default;
};

struct DNS {
  // Only the modes the core loads; it refuses any other text.
  enum class EnhancedMode { normal, fakeIP };

  std::optional<bool> enable{};
  std::optional<std::string> listen{};
  std::optional<bool> ipv6{};
  std::optional<std::vector<std::string>> nameserver{};
  std::optional<std::vector<std::string>> defaultNameserver{};
  std::optional<EnhancedMode> enhancedMode{};
  std::optional<std::string> fakeIpRange{};
  std::optional<std::string> proxyServer{};

  bool operator==(const DNS&) const = default;
};

std::string_view rawValue(DNS::EnhancedMode mode);
std::optional<DNS::EnhancedMode> enhancedModeFromRawValue(std::string_view text);

// A span as the core reads it: whole seconds and the nanoseconds beyond them.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  bool operator==(const Duration&) const = default;
};

struct Profile {
  std::optional<bool> storeFakeIp{};

  bool operator==(const Profile&) const = default;
};

struct Proxy {
  std::optional<std::string> name{};
  std::optional<std::string> protocol{};
  std::optional<std::string> server{};
  std::optional<std::string> sni{};
  std::optional<std::uint16_t> port{};
  std::optional<std::string> password{};
  std::optional<bool> quic{};
  std::optional<std::uint32_t> quicMaxStreamInConn{};
  std::optional<bool> amux{};
  std::optional<std::uint32_t> amuxMaxAccepts{};
  std::optional<std::uint32_t> amuxConcurrency{};
  std::optional<bool> smux{};
  std::optional<std::uint32_t> smuxConcurrency{};
  std::optional<std::uint32_t> smuxSessionLifetime{};
  std::optional<std::vector<std::string>> alpn{};
  std::optional<bool> skipCertVerify{};
  std::optional<std::string> sourceName{};
  std::optional<std::string> routerName{};
  std::optional<bool> enableSession{};
  std::optional<std::uint32_t> udpPort{};  // 32-bit, unlike `port`
  std::optional<std::string> interfaceName{};
  std::optional<std::string> outbound{};
  std::optional<std::vector<std::uint16_t>> backupPorts{};

  bool operator==(const Proxy&) const = default;
};

struct WireGuardInterface {
  std::optional<std::string> privateKey{};
  std::optional<std::string> address{};
  std::optional<std::string> localTunAddress{};

  bool operator==(const WireGuardInterface&) const = default;
};

struct WireGuardPeer {
  std::optional<std::string> publicKey{};
  std::optional<std::string> endpoint{};
  std::optional<std::string> allowedIPs{};  // one text, not a list
  std::optional<std::uint16_t> persistentKeepalive{};
  std::optional<std::string> presharedKey{};

  bool operator==(const WireGuardPeer&) const = default;
};

struct TarvonicConfig {
  std::optional<std::uint16_t> port{};
  std::optional<std::uint16_t> socksPort{};
  std::optional<std::uint16_t> tproxyPort{};
  std::optional<std::string> bindAddress{};
  std::optional<bool> allowLan{};
  std::optional<std::int32_t> tunFd{};
  std::optional<Tun> tun{};
  std::optional<bool> ipv6{};
  std::optional<std::string> interfaceName{};
  std::optional<LogLevel> logLevel{};
  std::optional<std::uint32_t> inboundSendBuffer{};
  std::optional<std::uint32_t> inboundRecvBuffer{};
  std::optional<std::uint32_t> outboundSendBuffer{};
  std::optional<std::uint32_t> outboundRecvBuffer{};
  std::optional<std::string> vpnProtectPath{};
  std::optional<std::string> clientVersion{};
  std::optional<Profile> profile{};
  std::optional<DNS> dns{};
  std::optional<Trace> tracing{};
  std::optional<std::vector<std::string>> rules{};
  std::optional<std::vector<Proxy>> proxies{};
  std::optional<WireGuardInterface> interface {};
  std::optional<WireGuardPeer> peer{};
  std::optional<bool> noDelay{};
  std::optional<bool> fastOpen{};
  // Written as the core's { secs, nanos } table; a float of seconds is still read.
  std::optional<Duration> keepAlive{};
  std::optional<std::uint64_t> nofile{};
  std::optional<std::string> tunnelIpv4Address{};
  std::optional<std::string> tunnelIpv6Address{};
  std::optional<bool> ipv6Switch{};

  // True only when `ipv6` and the `ipv6` of a present `dns` are both present and true.
  bool isIPv6Enabled() const;
  // Sets `ipv6`, and the `ipv6` of `dns` when `dns` is present; an absent `dns` stays absent.
  void setIPv6Enabled(bool enabled);

  // The whole file as text; a missing, unreadable, non-UTF-8 or empty file is `configNotExist`.
  static Result<std::string> configStr(const std::filesystem::path& file);

  bool operator==(const TarvonicConfig&) const = default;
};

}  // namespace zyvra::tarvonic_config
