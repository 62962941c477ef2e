#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "outbound/outbound.hpp"
#include "session/address.hpp"

namespace tarvonic::outbound::trojan {

enum class TrojanCommand : std::uint8_t { Connect = 1, UdpAssociate = 3 };

// Password hash, CRLF, command, target in SOCKS5 form, CRLF.
Result<std::vector<std::uint8_t>> encode_trojan_request(std::string_view password_hex,
                                                        TrojanCommand command,
                                                        const Address& target);
// Writes the request in one buffer; the protocol has no answer to read.
boost::asio::awaitable<Result<void>> write_trojan_request(std::string_view password_hex,
                                                          TrojanCommand command,
                                                          const Address& target,
                                                          ProxyStream& stream);

// What precedes each UDP payload on the stream: address, 16-bit length, CRLF.
Result<std::vector<std::uint8_t>> encode_trojan_udp_header(const Address& target,
                                                           std::size_t payload_len);
// One UDP packet from the stream: the payload into the start of `buf`, its length and source.
boost::asio::awaitable<Result<std::pair<std::size_t, Address>>> read_trojan_udp_packet(
    ProxyStream& stream, std::span<std::uint8_t> buf);

}  // namespace tarvonic::outbound::trojan
