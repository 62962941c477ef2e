#include "hub/interface_configurator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/process.hpp"

namespace tarvonic::hub {

namespace {

// Where Debian and its relatives keep `ip`. The core runs as root, so it never takes the program
// from a search path that the caller's environment could change.
constexpr std::array<const char*, 4> kIpPrograms = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip",
                                                    "/bin/ip"};
// What `ip` prints when the address or route is already present.
constexpr std::string_view kAlreadyExists = "File exists";

// Runs `ip` with the arguments; a failure status becomes an error carrying status and output.
Result<void> run_ip(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  auto program = ip_program();
  if (!program) return fail(program.error());
  args.insert(args.begin(), std::move(*program));
  auto r = common::run_process(args, timeout);
  if (!r) return fail(r.error());
  if (r->success()) return {};
  std::string output = r->output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  std::string what = r->timed_out          ? std::string("timed out")
                     : r->exit_status >= 0 ? fmt::format("exit status {}", r->exit_status)
                                           : fmt::format("killed by signal {}", r->signal);
  if (!output.empty()) what += ": " + output;
  return fail(r->timed_out ? ErrorKind::TimedOut : ErrorKind::Other, what);
}

// The devices of the routes `ip route show` printed, one route a line ("... dev eth0 ...").
std::vector<std::string> route_devices(std::string_view listing) {
  std::vector<std::string> devices;
  std::vector<std::string> words;
  std::string word;
  for (char c : listing) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "dev") devices.push_back(words[i + 1]);
  }
  return devices;
}

}  // namespace

Result<std::string> ip_program() {
  for (const char* candidate : kIpPrograms) {
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  }
  return fail(ErrorKind::NotFound, "the ip command is not installed");
}

Result<void> IpCommandConfigurator::assign_address(const std::string& ifname,
                                                   std::string_view cidr) {
  auto r = run_ip({"addr", "add", std::string(cidr), "dev", ifname}, timeout_);
  if (!r) return r;
  return run_ip({"link", "set", "dev", ifname, "up"}, timeout_);
}

Result<void> IpCommandConfigurator::add_route(const std::string& ifname, std::string_view network,
                                              std::string_view gateway) {
  auto added = run_ip(
      {"route", "add", std::string(network), "via", std::string(gateway), "dev", ifname}, timeout_);
  if (added || added.error().text().find(kAlreadyExists) == std::string::npos) return added;
  // The prefix is routed already: that is ours only when it points at our device. A route
  // through another device would carry that range past the tunnel.
  auto program = ip_program();
  if (!program) return fail(program.error());
  std::vector<std::string> args = {*program, "route", "show", "exact", std::string(network)};
  auto shown = common::run_process(args, timeout_);
  if (!shown) return fail(shown.error());
  if (!shown->success()) {
    return fail(ErrorKind::Other, fmt::format("cannot list the routes of {}", network));
  }
  auto devices = route_devices(shown->output);
  if (std::find(devices.begin(), devices.end(), ifname) != devices.end()) return {};
  return fail(ErrorKind::AlreadyExists,
              fmt::format("route {} already exists through {}, not {}", network,
                          devices.empty() ? std::string("another device")
                                          : fmt::format("device {}", fmt::join(devices, ", ")),
                          ifname));
}

Result<void> configure_tun_interface(InterfaceConfigurator& configurator, const std::string& ifname,
                                     bool auto_route) {
  if (auto r = configurator.assign_address(ifname, kTunAddressCidr); !r) {
    return fail(Error(ErrorKind::Other,
                      fmt::format("failed to assign the IP address to the interface {}", ifname),
                      r.error()));
  }
  if (!auto_route) return {};
  for (auto network : kTunRouteList) {
    if (auto r = configurator.add_route(ifname, network, kTunGateway); !r) {
      return fail(Error(ErrorKind::Other, "couldn't add route on Linux", r.error()));
    }
  }
  return {};
}

}  // namespace tarvonic::hub
