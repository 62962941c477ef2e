/*
 * Lists links by asking the kernel, and reads or changes their DNS by running resolvectl once per
 * step. A takeover sets the server and the routing domain; a restore first reads the link back
 * through servers() and goes on only if the tunnel's address is still all it finds. A failed run
 * ends the sequence, so the order of the steps decides what is left in place.
 */
#include "resolved_dns_settings.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "LoggerKit/logger_kit.hpp"
#include "common/unique_fd.hpp"

namespace zyvra::daemon {
namespace {

using logger_kit::LoggerKit;

// Every domain: the link's servers answer all names.
constexpr std::string_view kAllDomains = "~.";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::string> serversOfResolvectl(std::string_view output) {
  // The first "):" closes the link's header, so the colons of IPv6 servers do not matter. "Link 2
  // (eth0):" with nothing after it gives an empty text, not none.
  const auto colon = output.find("):");
  if (!output.starts_with("Link ") || colon == std::string_view::npos) return std::nullopt;
  std::string servers;
  auto rest = output.substr(colon + 2);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSpace(rest[i])) ++i;
    const auto start = i;
    while (i < rest.size() && !isSpace(rest[i])) ++i;
    if (i > start)
      servers += (servers.empty() ? "" : " ") + std::string(rest.substr(start, i - start));
  }
  return servers;
}

ResolvedDnsSettings::ResolvedDnsSettings(ToolRunner run, std::string resolvectl, LinkLister links)
    : run_(std::move(run)), resolvectl_(std::move(resolvectl)), links_(std::move(links)) {}

std::optional<std::vector<std::string>> ResolvedDnsSettings::upLinkNames() {
  std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> names(if_nameindex(),
                                                                          &if_freenameindex);
  // Only a handle for the flag queries below; nothing is sent through it.
  tarvonic::common::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!names || !probe) return std::nullopt;
  std::vector<std::string> links;
  // The array ends with an entry of index 0, not with a count.
  for (auto* entry = names.get(); entry->if_index != 0; ++entry) {
    ifreq request{};
    std::strncpy(request.ifr_name, entry->if_name, IFNAMSIZ - 1);
    // A link that vanished since the listing is skipped instead of failing the whole list.
    if (::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) continue;
    if ((request.ifr_flags & IFF_UP) && !(request.ifr_flags & IFF_LOOPBACK)) {
      links.emplace_back(entry->if_name);
    }
  }
  return links;
}

std::optional<std::vector<std::string>> ResolvedDnsSettings::activeServices() { return links_(); }

std::optional<std::string> ResolvedDnsSettings::servers(const std::string& link) {
  const auto output = run_(resolvectl_, {"dns", link});
  if (!output) return std::nullopt;
  return serversOfResolvectl(*output);
}

bool ResolvedDnsSettings::setServers(const std::string& link,
                                     const std::vector<std::string>& servers) {
  if (isTakeover(servers)) {
    return run_(resolvectl_, {"dns", link, servers.front()}).has_value() &&
           run_(resolvectl_, {"domain", link, std::string(kAllDomains)}).has_value();
  }
  // An unreadable link compares unequal too and is left alone, as is one with a further server
  // beside the tunnel's. That counts as success, since nothing of the takeover is left to undo.
  if (this->servers(link) != kTunnelDnsAddress) {
    LoggerKit::shared().error("DNS of link " + link +
                              " changed since the takeover: left as it is now");
    return true;
  }
  // Revert also drops the "~." domain, which setting servers alone would leave on the link.
  if (!run_(resolvectl_, {"revert", link})) return false;
  if (servers.empty()) return true;
  std::vector<std::string> arguments{"dns", link};
  arguments.insert(arguments.end(), servers.begin(), servers.end());
  return run_(resolvectl_, arguments).has_value();
}

}  // namespace zyvra::daemon
