#include "hub/interface_configurator.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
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
Result<void> run_ip(std::vector<std::string> args, std::chrono::milliseconds timeout,
                    bool exists_is_ok) {
  auto program = ip_program();
  if (!program) return fail(program.error());
  args.insert(args.begin(), std::move(*program));
  auto r = common::run_process(args, timeout);
  if (!r) return fail(r.error());
  if (r->success()) return {};
  if (exists_is_ok && r->output.find(kAlreadyExists) != std::string::npos) return {};
  std::string output = r->output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  std::string what = r->timed_out          ? std::string("timed out")
                     : r->exit_status >= 0 ? fmt::format("exit status {}", r->exit_status)
                                           : fmt::format("killed by signal {}", r->signal);
  if (!output.empty()) what += ": " + output;
  return fail(r->timed_out ? ErrorKind::TimedOut : ErrorKind::Other, what);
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
  auto r = run_ip({"addr", "add", std::string(cidr), "dev", ifname}, timeout_, false);
  if (!r) return r;
  return run_ip({"link", "set", "dev", ifname, "up"}, timeout_, false);
}

Result<void> IpCommandConfigurator::add_route(const std::string& ifname, std::string_view network,
                                              std::string_view gateway) {
  return run_ip({"route", "add", std::string(network), "via", std::string(gateway), "dev", ifname},
                timeout_, true);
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
