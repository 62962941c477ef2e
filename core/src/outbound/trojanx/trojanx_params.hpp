#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvonic::outbound::trojanx {

using Bytes = std::vector<std::uint8_t>;

enum class TrojanxCommand : std::int32_t {
  Unset = 0,
  Connect = 1,
  Datagram = 3,
  Control = 0x43,
  Mux = 0x7F,
};

enum class TrojanxAddressType : std::int32_t {
  InvalidType = 0,
  IPv4 = 1,
  DomainName = 3,
  IPv6 = 4,
};

// The variant name used in messages: "InvalidType", "IPv4", "DomainName", "IPv6".
std::string_view address_type_name(TrojanxAddressType type);

// The parameters of every trojanx frame. A hand-written proto3 codec: the message is small, its
// field numbers are fixed by the relays, and no protobuf library is part of the build. Fields
// that nothing here writes are kept so that a decode and an encode give the same bytes.
struct TrojanxParams {
  std::string password;                                               // 1
  TrojanxCommand command = TrojanxCommand::Unset;                     // 2
  TrojanxAddressType address_type = TrojanxAddressType::InvalidType;  // 3
  Bytes address;                                                      // 4
  std::uint32_t port = 0;                                             // 5
  std::string source_name;                                            // 6
  std::string router_name;                                            // 7
  std::string field8;                                                 // 8
  std::vector<Bytes> field9;                                          // 9
  bool field10 = false;                                               // 10
  std::uint32_t field11 = 0;                                          // 11
  std::string client_version;                                         // 12
  Bytes session_uuid;                                                 // 13
  std::uint32_t field14 = 0;                                          // 14
  std::string field15;                                                // 15
  std::uint32_t field16 = 0;                                          // 16
  std::uint32_t field17 = 0;                                          // 17
  std::uint32_t field18 = 0;                                          // 18
  std::uint32_t field19 = 0;                                          // 19
  std::int32_t rtt = 0;                                               // 20
  std::vector<Bytes> outbound_addr;                                   // 21
  std::string field22;                                                // 22
  Bytes session_id;                                                   // 23
  std::map<std::string, std::uint32_t> routes;                        // 24
  Bytes field25;                                                      // 25
  Bytes private_key;                                                  // 26
  std::string core_version;                                           // 27
  // Fields of unknown numbers and out-of-range enum values, as received, in order.
  Bytes unknown_fields;

  // Exact size first, then one buffer of that size.
  Bytes encode() const;
  std::size_t encoded_len() const;
  static Result<TrojanxParams> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const TrojanxParams&) const = default;
};

}  // namespace tarvonic::outbound::trojanx
