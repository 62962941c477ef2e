#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvonic::hub {

// Address of a newly created tun device; also the gateway of every route through it.
inline constexpr std::string_view kTunAddressCidr = "198.18.0.1/16";
inline constexpr std::string_view kTunGateway = "198.18.0.1";

// Everything from 1.0.0.0 upward, then the fake-IP network.
inline constexpr std::array<std::string_view, 9> kTunRouteList = {
    "1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",   "8.0.0.0/5",     "16.0.0.0/4",
    "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1", "198.18.0.0/16",
};

// Gives an interface its address and routes.
class InterfaceConfigurator {
 public:
  virtual ~InterfaceConfigurator() = default;
  // Assigns the address (CIDR text) and brings the interface up.
  virtual Result<void> assign_address(const std::string& ifname, std::string_view cidr) = 0;
  virtual Result<void> add_route(const std::string& ifname, std::string_view network,
                                 std::string_view gateway) = 0;
};

// The absolute path of the `ip` command in the system's own folders; never looked up in PATH.
Result<std::string> ip_program();

// Linux backend: the `ip` command, by absolute path and argument vector.
class IpCommandConfigurator : public InterfaceConfigurator {
 public:
  explicit IpCommandConfigurator(std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {}
  Result<void> assign_address(const std::string& ifname, std::string_view cidr) override;
  Result<void> add_route(const std::string& ifname, std::string_view network,
                         std::string_view gateway) override;

 private:
  std::chrono::milliseconds timeout_;
};

// The address of a new tun device, then with auto_route the nine routes in order. An existing
// route of the same prefix counts as added only when it points at this device; a route through
// another device, like any other failure, ends the set-up, so no tunnel is reported while
// traffic would pass outside it.
Result<void> configure_tun_interface(InterfaceConfigurator& configurator, const std::string& ifname,
                                     bool auto_route);

}  // namespace tarvonic::hub
