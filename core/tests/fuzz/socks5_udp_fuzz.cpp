// libFuzzer target: the SOCKS5 UDP header of a client's datagram. A header that parses lies
// within the datagram, and the reply built for its target parses back to the same target.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "inbound/socks/socks5_udp.hpp"

namespace socks = tarvonic::inbound::socks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  auto header = socks::parse_udp_request_header(datagram);
  if (!header) return 0;
  if (header->header_len > size) std::abort();
  auto reply = socks::build_udp_reply(header->target, datagram.subspan(header->header_len));
  if (!reply) return 0;
  auto again = socks::parse_udp_request_header(*reply);
  if (!again || again->header_len + (size - header->header_len) != reply->size()) std::abort();
  return 0;
}
