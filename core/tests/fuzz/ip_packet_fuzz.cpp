// libFuzzer target: the tun's views of a frame the system hands it: the IP packet, then the
// TCP or UDP header inside. Every view must lie inside the frame.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "inbound/tun/ip_packet.hpp"

namespace tun = tarvonic::inbound::tun;

namespace {

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  auto packet = tun::IpPacket::parse(frame);
  if (!packet) return 0;
  (void)packet->src_addr();
  (void)packet->dst_addr();
  (void)packet->is_fragment();
  const auto payload = packet->payload();
  if (!inside(payload, frame)) std::abort();
  if (packet->protocol() == tun::kProtoTcp) {
    (void)tun::TcpHeaderView::parse(payload);
  } else if (packet->protocol() == tun::kProtoUdp) {
    auto udp = tun::UdpDatagramView::parse(payload);
    if (udp && !inside(udp->data, payload)) std::abort();
  }
  return 0;
}
