#include "inbound/tun/tcp/virt_device.hpp"

#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include "lwip/icmp.h"
#include "lwip/icmp6.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcpip.h"
}

#include "dravik-tracing/log.hpp"
#include "inbound/tun/ip_packet.hpp"
#include "inbound/tun/tcp/flow_buffers.hpp"

// lwIP's own checksum routine, which the stack calls for every segment it takes in (to verify
// it) and every byte it sends (summed as it copies). The system's lwIP is built with a routine
// that adds two bytes at a time and with checksum checks that cannot be switched off; this
// definition takes its place for the whole stack, with the same result for every input (the sum
// of the bytes in pairs from the first, in this machine's order, folded, not inverted).
extern "C" u16_t lwip_standard_chksum(const void* dataptr, int len);
extern "C" u16_t lwip_standard_chksum(const void* dataptr, int len) {
  if (len <= 0) return 0;
  const auto sum = tarvonic::inbound::tun::checksum_add(
      0, std::span(static_cast<const std::uint8_t*>(dataptr), static_cast<std::size_t>(len)));
  // Its bytes in network order in memory, as lwIP keeps checksums.
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(sum >> 8),
                                 static_cast<std::uint8_t>(sum)};
  u16_t out;
  std::memcpy(&out, bytes, sizeof out);
  return out;
}

namespace tarvonic::inbound::tun::tcp {

namespace {

constexpr std::string_view kChannelClosed = "channel closed unexpectly";

thread_local VirtDevice* current_device = nullptr;

// ip_data as ip4_input and ip6_input leave it for the layer above, and as they clear it after.
void set_ip_data(netif* nif, const std::uint8_t* header, bool v6, std::uint16_t header_len) {
  ip_data.current_netif = nif;
  ip_data.current_input_netif = nif;
  ip_data.current_ip_header_tot_len = header_len;
  if (v6) {
    auto* h = reinterpret_cast<const ip6_hdr*>(header);
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip6_header = const_cast<ip6_hdr*>(h);
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_src, h->src);
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_dest, h->dest);
  } else {
    auto* h = reinterpret_cast<const ip_hdr*>(header);
    ip_data.current_ip4_header = h;
    ip_data.current_ip6_header = nullptr;
    ip_addr_copy_from_ip4(ip_data.current_iphdr_src, h->src);
    ip_addr_copy_from_ip4(ip_data.current_iphdr_dest, h->dest);
  }
}

void clear_ip_data() {
  ip_data.current_netif = nullptr;
  ip_data.current_input_netif = nullptr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip6_header = nullptr;
  ip_data.current_ip_header_tot_len = 0;
  ip_addr_set_zero_ip4(&ip_data.current_iphdr_src);
  ip_addr_set_zero_ip4(&ip_data.current_iphdr_dest);
}

}  // namespace

void ensure_lwip_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    // lwIP draws its few random choices (local ports of active opens, which the tun never makes)
    // from rand(); reseeding that would change the sequence of every other user in the process.
    tcpip_init(nullptr, nullptr);
  });
}

CoreLock::CoreLock() { LOCK_TCPIP_CORE(); }
CoreLock::~CoreLock() { UNLOCK_TCPIP_CORE(); }

ip_addr_t to_lwip(const boost::asio::ip::address& addr) {
  ip_addr_t out;
  if (addr.is_v6()) {
    auto b = addr.to_v6().to_bytes();
    std::uint32_t w[4];
    std::memcpy(w, b.data(), sizeof w);
    IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
  } else {
    auto b = addr.to_v4().to_bytes();
    std::uint32_t w;
    std::memcpy(&w, b.data(), sizeof w);
    ip_addr_set_ip4_u32_val(out, w);
  }
  return out;
}

void VirtDevice::set_current(VirtDevice* device) { current_device = device; }

VirtDevice::VirtDevice(std::uint32_t mtu, std::shared_ptr<PacketQueue> out)
    : mtu_(mtu), out_(std::move(out)) {
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 0, 0, 0, 1);
  IP4_ADDR(&mask, 0, 0, 0, 0);
  IP4_ADDR(&gw, 0, 0, 0, 1);
  netif_add(&netif_, &addr, &mask, &gw, this, &VirtDevice::init, ip_input);
  ip6_addr_t v6;
  IP6_ADDR(&v6, 0, 0, 0, PP_HTONL(1));
  netif_ip6_addr_set(&netif_, 0, &v6);
  netif_ip6_addr_set_state(&netif_, 0, IP6_ADDR_PREFERRED);
  netif_set_up(&netif_);
  netif_set_link_up(&netif_);
  // No router solicitations or other chatter of our own into the tun.
  netif_.rs_count = 0;
  if (netif_default == nullptr) netif_set_default(&netif_);
}

VirtDevice::~VirtDevice() { netif_remove(&netif_); }

err_t VirtDevice::init(netif* nif) {
  auto* self = static_cast<VirtDevice*>(nif->state);
  nif->name[0] = 't';
  nif->name[1] = 'v';
  nif->output = &VirtDevice::output4;
  nif->output_ip6 = &VirtDevice::output6;
  nif->mtu = static_cast<u16_t>(std::min<std::uint32_t>(self->mtu_, 0xffff));
  nif->mtu6 = nif->mtu;
  nif->flags = 0;
  return ERR_OK;
}

err_t VirtDevice::output4(netif* nif, pbuf* p, const ip4_addr_t*) {
  VirtDevice* dev = current_device ? current_device : static_cast<VirtDevice*>(nif->state);
  return dev->transmit(p);
}

err_t VirtDevice::output6(netif* nif, pbuf* p, const ip6_addr_t*) {
  VirtDevice* dev = current_device ? current_device : static_cast<VirtDevice*>(nif->state);
  return dev->transmit(p);
}

err_t VirtDevice::transmit(pbuf* p) {
  std::vector<std::uint8_t> packet(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  if (!out_->push(std::move(packet))) {
    TV_ERROR(kStackTarget, "{}", kChannelClosed);
    return ERR_IF;
  }
  return ERR_OK;
}

void VirtDevice::input(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return;
  const std::uint8_t* f = frame.data();
  bool v6 = (f[0] >> 4) == 6;
  std::size_t header_len = 0;
  std::size_t total_len = 0;
  std::uint8_t proto = 0;
  if ((f[0] >> 4) == 4) {
    if (frame.size() < kIpv4HeaderLen) return;
    header_len = (f[0] & 0x0f) * 4u;
    total_len = load_be16(f + 2);
    if (header_len < kIpv4HeaderLen || total_len < header_len || total_len > frame.size()) return;
    if (checksum_finish(checksum_add(0, frame.first(header_len))) != 0) return;
    if ((load_be16(f + 6) & 0x3fff) != 0) return;
    proto = f[9];
    if (proto != kProtoTcp && proto != kProtoIcmp) return;
  } else if (v6) {
    if (frame.size() < kIpv6HeaderLen) return;
    header_len = kIpv6HeaderLen;
    total_len = kIpv6HeaderLen + load_be16(f + 4);
    if (total_len > frame.size()) return;
    proto = f[6];
    if (proto != kProtoTcp && proto != kProtoIcmpv6) return;
  } else {
    return;
  }

  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(total_len), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, f, static_cast<u16_t>(total_len));
  // The header must be read from the pbuf: ICMP writes its reply into it.
  set_ip_data(&netif_, static_cast<const std::uint8_t*>(p->payload), v6,
              static_cast<std::uint16_t>(header_len));
  pbuf_remove_header(p, header_len);
  if (proto == kProtoTcp) {
    tcp_input(p, &netif_);
  } else if (v6) {
    icmp6_input(p, &netif_);
  } else {
    icmp_input(p, &netif_);
  }
  clear_ip_data();
}

}  // namespace tarvonic::inbound::tun::tcp
