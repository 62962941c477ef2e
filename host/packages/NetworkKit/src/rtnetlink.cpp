/*
 * Asks the kernel for its links and routes over rtnetlink and turns the answers into plain
 * records. dumpLinks and dumpRoutes pass runDump a callback and a vector; runDump opens a socket
 * for that one dump, sends the request and feeds each received buffer to the callback. onLink and
 * onRoute index the attributes by type, then copy what they need, since the attribute pointers
 * reach into a buffer that the next receive overwrites. A failed dump returns only its error text,
 * not the records gathered so far.
 */
#include "NetworkKit/rtnetlink.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "netlink_socket.hpp"

namespace zyvra::network_kit {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Sends one dump request and runs `callback` on every answer until the kernel says done.
std::expected<void, std::string> runDump(std::uint16_t type, int family, mnl_cb_t callback,
                                         void* data, const DumpLimits& limits) {
  NetlinkSocket socket;
  if (auto opened = socket.open(0); !opened) return std::unexpected(opened.error());

  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  auto* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // mnl_cb_run checks answers against this number and the port id, so messages meant for another
  // request are not taken as part of this dump.
  auto seq = static_cast<unsigned>(std::time(nullptr));
  header->nlmsg_seq = seq;
  // Each dump takes its own header; both begin with the family byte.
  std::size_t headerSize = type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(rtmsg);
  auto* generic = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(header, headerSize));
  generic->rtgen_family = static_cast<unsigned char>(family);
  if (mnl_socket_sendto(socket.get(), header, header->nlmsg_len) < 0) {
    return std::unexpected(errnoText("rtnetlink request", errno));
  }

  unsigned portid = mnl_socket_get_portid(socket.get());
  // One deadline covers the whole dump. The time left shrinks on each pass, so a steady flow of
  // answers cannot extend it.
  auto deadline = Clock::now() + limits.timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("rtnetlink dump timed out"));
    pollfd fds[2] = {{mnl_socket_get_fd(socket.get()), POLLIN, 0}, {limits.cancelFd, POLLIN, 0}};
    // With no cancelFd only the socket entry is passed to poll.
    int ready = ::poll(fds, limits.cancelFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoText("rtnetlink poll", errno));
    }
    // Looked at before the socket, so cancelling wins even when answers are waiting.
    if (limits.cancelFd >= 0 && (fds[1].revents & POLLIN)) {
      return std::unexpected(std::string("rtnetlink dump cancelled"));
    }
    // Back to the top, where the deadline test ends the dump.
    if (ready == 0) continue;
    ssize_t n = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errnoText("rtnetlink receive", errno));
    }
    int result =
        mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), seq, portid, callback, data);
    // The end-of-dump message gives MNL_CB_STOP. Any result other than stop or error means more
    // parts are to come, so the loop reads again.
    if (result == MNL_CB_STOP) return {};
    if (result == MNL_CB_ERROR) return std::unexpected(errnoText("rtnetlink dump", errno));
  }
}

std::optional<std::string> addressText(int family, const void* bytes, std::size_t length) {
  // inet_ntop reads 4 or 16 bytes whatever the attribute holds, so shorter payloads are turned
  // away first. Longer ones pass and the extra bytes are ignored.
  if ((family == AF_INET && length < 4) || (family == AF_INET6 && length < 16)) {
    return std::nullopt;
  }
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, bytes, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// Collects the attributes of one level by type.
struct Attributes {
  // Sized for the larger of the route and link attribute sets, so one type serves both. Types that
  // did not occur stay null.
  const nlattr* byType[RTA_MAX > IFLA_MAX ? RTA_MAX + 1 : IFLA_MAX + 1] = {};
  // Highest type to keep. Set it before parsing and never above the last index of byType; while it
  // is 0, types above 0 are dropped.
  int max = 0;
};

int collectAttribute(const nlattr* attr, void* data) {
  auto* attrs = static_cast<Attributes*>(data);
  int type = mnl_attr_get_type(attr);
  // Types above max, such as those of a newer kernel, are skipped without failing the dump. If a
  // type repeats, the last one stays.
  if (type >= 0 && type <= attrs->max) attrs->byType[type] = attr;
  return MNL_CB_OK;
}

int onLink(const nlmsghdr* header, void* data) {
  auto* links = static_cast<std::vector<LinkRecord>*>(data);
  if (header->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(header));
  Attributes attrs;
  attrs.max = IFLA_MAX;
  // The attributes start after the fixed ifinfomsg header, hence the offset.
  mnl_attr_parse(header, sizeof(*info), collectAttribute, &attrs);
  LinkRecord link;
  link.index = info->ifi_index;
  link.flags = info->ifi_flags;
  link.arpType = info->ifi_type;
  if (auto* name = attrs.byType[IFLA_IFNAME]) link.name = mnl_attr_get_str(name);
  if (auto* address = attrs.byType[IFLA_ADDRESS]) {
    // Only the length is kept; classifyLink needs it to tell six-byte Ethernet addresses from
    // others.
    link.addressLength = mnl_attr_get_payload_len(address);
  }
  // The kind sits one level deeper, inside IFLA_LINKINFO, and needs a table of its own because
  // nested types are numbered separately. Links without it keep the default kind.
  if (auto* linkInfo = attrs.byType[IFLA_LINKINFO]) {
    Attributes nested;
    nested.max = IFLA_INFO_MAX;
    mnl_attr_parse_nested(linkInfo, collectAttribute, &nested);
    if (auto* kind = nested.byType[IFLA_INFO_KIND]) link.kind = mnl_attr_get_str(kind);
  }
  links->push_back(std::move(link));
  return MNL_CB_OK;
}

// A gateway (same family as the route) or a via (a family of its own).
void readGateway(const Attributes& attrs, int routeFamily, NextHop& hop) {
  if (auto* gateway = attrs.byType[RTA_GATEWAY]) {
    hop.gateway =
        addressText(routeFamily, mnl_attr_get_payload(gateway), mnl_attr_get_payload_len(gateway));
    // The family is set only along with a readable gateway, so the two stay in step.
    if (hop.gateway) hop.gatewayFamily = routeFamily;
  } else if (auto* via = attrs.byType[RTA_VIA]) {
    std::size_t length = mnl_attr_get_payload_len(via);
    // An rtvia is a two-byte family followed by the address: an IPv6 via of 18 bytes leaves 16 for
    // addressText. This is how an IPv4 route can have an IPv6 gateway.
    if (length >= sizeof(rtvia)) {
      const auto* v = static_cast<const rtvia*>(mnl_attr_get_payload(via));
      hop.gateway = addressText(v->rtvia_family, v->rtvia_addr, length - sizeof(rtvia));
      if (hop.gateway) hop.gatewayFamily = v->rtvia_family;
    }
  }
}

int onRoute(const nlmsghdr* header, void* data) {
  auto* routes = static_cast<std::vector<RouteRecord>*>(data);
  if (header->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* message = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(header));
  Attributes attrs;
  attrs.max = RTA_MAX;
  mnl_attr_parse(header, sizeof(*message), collectAttribute, &attrs);
  RouteRecord route;
  route.family = message->rtm_family;
  // rtm_table is a single byte, so table numbers above 255 fit only in the attribute, which
  // therefore comes first.
  route.table =
      attrs.byType[RTA_TABLE] ? mnl_attr_get_u32(attrs.byType[RTA_TABLE]) : message->rtm_table;
  route.type = message->rtm_type;
  route.dstLength = message->rtm_dst_len;
  if (auto* priority = attrs.byType[RTA_PRIORITY]) route.priority = mnl_attr_get_u32(priority);
  if (auto* multipath = attrs.byType[RTA_MULTIPATH]) {
    const char* at = static_cast<const char*>(mnl_attr_get_payload(multipath));
    std::size_t left = mnl_attr_get_payload_len(multipath);
    // The payload is a row of rtnexthop entries, each followed by its own attributes. rtnh_len
    // covers both, and entries start on aligned offsets.
    while (left >= sizeof(rtnexthop)) {
      const auto* nh = reinterpret_cast<const rtnexthop*>(at);
      // A length below the header size would make attrBytes wrap around, and one above left would
      // read past the payload. Hops read before that point are kept.
      if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
      NextHop hop;
      hop.oif = nh->rtnh_ifindex;
      Attributes nested;
      nested.max = RTA_MAX;
      const char* payload = at + RTNH_ALIGN(sizeof(rtnexthop));
      // With the 8-byte header, an rtnh_len of 16 leaves 8 bytes: one attribute header of 4 and an
      // IPv4 gateway of 4.
      std::size_t attrBytes = nh->rtnh_len - RTNH_ALIGN(sizeof(rtnexthop));
      const auto* attr = reinterpret_cast<const nlattr*>(payload);
      auto remaining = static_cast<int>(attrBytes);
      // remaining is signed because mnl_attr_next steps by the padded length, which can take it
      // below zero after the last attribute; mnl_attr_ok then ends the loop.
      while (mnl_attr_ok(attr, remaining)) {
        collectAttribute(attr, &nested);
        const nlattr* next = mnl_attr_next(attr);
        remaining -= static_cast<int>(reinterpret_cast<const char*>(next) -
                                      reinterpret_cast<const char*>(attr));
        attr = next;
      }
      readGateway(nested, route.family, hop);
      route.hops.push_back(std::move(hop));
      std::size_t step = RTNH_ALIGN(nh->rtnh_len);
      // The padding of the last entry may reach past the payload: with 14 bytes left and rtnh_len
      // 14 the step is 16, and subtracting it would wrap left around.
      if (step >= left) break;
      left -= step;
      at += step;
    }
  } else {
    // An ordinary route gets exactly one hop, even when it names no output link or gateway.
    NextHop hop;
    if (auto* oif = attrs.byType[RTA_OIF]) hop.oif = static_cast<int>(mnl_attr_get_u32(oif));
    readGateway(attrs, route.family, hop);
    route.hops.push_back(std::move(hop));
  }
  routes->push_back(std::move(route));
  return MNL_CB_OK;
}

}  // namespace

// A zero-length destination matches every address. The type test leaves out default entries that
// refuse or drop traffic, such as unreachable or blackhole. The table plays no part.
bool RouteRecord::isDefault() const { return dstLength == 0 && type == RTN_UNICAST; }

std::expected<std::vector<LinkRecord>, std::string> dumpLinks(DumpLimits limits) {
  std::vector<LinkRecord> links;
  if (auto done = runDump(RTM_GETLINK, AF_UNSPEC, onLink, &links, limits); !done) {
    return std::unexpected(done.error());
  }
  return links;
}

// AF_UNSPEC asks for the routes of every family in one dump; each record carries its own family.
std::expected<std::vector<RouteRecord>, std::string> dumpRoutes(int family, DumpLimits limits) {
  std::vector<RouteRecord> routes;
  if (auto done = runDump(RTM_GETROUTE, family, onRoute, &routes, limits); !done) {
    return std::unexpected(done.error());
  }
  return routes;
}

}  // namespace zyvra::network_kit
