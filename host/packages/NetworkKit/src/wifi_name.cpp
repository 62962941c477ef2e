/*
 * Asks the kernel over nl80211 for its wireless interfaces and reports the network name of a
 * station link. Each query opens its own netlink socket, sends one dump request and gathers the
 * answers through a callback into a local list. A missing name and a failed query look the same to
 * the callers: both give nullopt.
 */
#include "NetworkKit/wifi_name.hpp"

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <vector>

#include "common/utf8.hpp"

namespace zyvra::network_kit {

namespace {

// How long the kernel may take over one answer.
constexpr int kReceiveLimitSeconds = 2;

struct StationLink {
  std::string name;
  std::optional<std::string> ssid;
};

// Called by libnl for each valid message, with argument pointing at the list in stationLinks.
// Messages without a name or type, and links that are not stations, are skipped and the dump goes
// on.
int collectStation(nl_msg* message, void* argument) {
  auto* links = static_cast<std::vector<StationLink>*>(argument);
  nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
  if (nlmsg_parse(nlmsg_hdr(message), GENL_HDRLEN, attributes, NL80211_ATTR_MAX, nullptr) != 0) {
    return NL_SKIP;
  }
  if (!attributes[NL80211_ATTR_IFNAME] || !attributes[NL80211_ATTR_IFTYPE]) return NL_SKIP;
  if (nla_get_u32(attributes[NL80211_ATTR_IFTYPE]) != NL80211_IFTYPE_STATION) return NL_SKIP;
  StationLink link;
  link.name = nla_get_string(attributes[NL80211_ATTR_IFNAME]);
  if (auto* ssid = attributes[NL80211_ATTR_SSID]; ssid && nla_len(ssid) > 0) {
    std::string bytes(static_cast<const char*>(nla_data(ssid)), nla_len(ssid));
    // A name that is no text is no name.
    if (tarvonic::common::is_utf8(bytes)) link.ssid = std::move(bytes);
  }
  links->push_back(std::move(link));
  return NL_OK;
}

// The station links in the kernel's order; empty without nl80211.
std::vector<StationLink> stationLinks() {
  std::vector<StationLink> links;
  std::unique_ptr<nl_sock, decltype(&nl_socket_free)> socket(nl_socket_alloc(), &nl_socket_free);
  if (!socket || genl_connect(socket.get()) != 0) return links;
  // Set before the family lookup, because that already waits for an answer. The limit holds for
  // each receive, not for the whole dump.
  timeval limit{kReceiveLimitSeconds, 0};
  ::setsockopt(nl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int family = genl_ctrl_resolve(socket.get(), NL80211_GENL_NAME);
  if (family < 0) return links;
  std::unique_ptr<nl_msg, decltype(&nlmsg_free)> request(nlmsg_alloc(), &nlmsg_free);
  if (!request || !genlmsg_put(request.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP,
                               NL80211_CMD_GET_INTERFACE, 0)) {
    return links;
  }
  nl_socket_modify_cb(socket.get(), NL_CB_VALID, NL_CB_CUSTOM, collectStation, &links);
  if (nl_send_auto(socket.get(), request.get()) < 0) return links;
  // A dump that breaks off midway may have filled part of the list, which is dropped rather than
  // passed on as complete.
  if (nl_recvmsgs_default(socket.get()) < 0) links.clear();
  return links;
}

}  // namespace

// Only the first station link counts: if it has no name, later links are not tried.
std::optional<std::string> currentWifiNetworkName() {
  auto links = stationLinks();
  if (links.empty()) return std::nullopt;
  return links.front().ssid;
}

std::optional<std::string> wifiNetworkName(const std::string& interfaceName) {
  for (auto& link : stationLinks()) {
    if (link.name == interfaceName) return link.ssid;
  }
  return std::nullopt;
}

}  // namespace zyvra::network_kit
