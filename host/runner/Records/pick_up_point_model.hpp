/*
 * Holds two plain records that are read from a document and written back through a table pairing
 * each key with a field. An absent or null key leaves its optional empty, and encoding omits empty
 * optionals, so a null does not survive a round trip. A value of the wrong type fails the decoding
 * of the whole point instead of leaving that one field empty.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Records/keyed_coding.hpp"

namespace zyvra::records {

// Stream-multiplexing settings of one pick-up point.
struct SmuxModel {
  std::optional<std::int64_t> idleTimeout;
  std::optional<bool> enable;
  std::optional<std::string> concurrency;

  // The table has to stand below the fields, because a static member's initializer can only name
  // members already declared.
  static constexpr std::tuple CodingKeys{
      CodingKey{"idleTimeout", &SmuxModel::idleTimeout},
      CodingKey{"enable", &SmuxModel::enable},
      CodingKey{"concurrency", &SmuxModel::concurrency},
  };

  static SmuxModel decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;
  bool operator==(const SmuxModel&) const = default;
};

// One entry server of the service, with the keys of a proxy entry of the back end's pick-up
// configuration. "port" is text here, unlike the UI library's reading of the same answer.
struct PickUpPointModel {
  std::optional<std::string> routerId;
  std::optional<std::string> type;
  std::optional<std::string> password;
  std::optional<std::string> source;
  std::optional<bool> udp;
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::string> name;
  std::optional<std::string> sni;
  std::optional<std::string> server;
  std::optional<bool> skipCertVerify;
  std::optional<std::string> port;
  std::optional<std::string> pingPort;
  // An empty map gives a present SmuxModel without values and is written back as {}, while null or
  // no key gives an empty optional and writes nothing.
  std::optional<SmuxModel> smux;
  std::optional<std::string> routerLevel;
  std::optional<bool> isDefault;

  // Keys match by exact spelling, so an incoming "routerId" is ignored like an unknown key. The
  // order here is the order of the encoded text.
  static constexpr std::tuple CodingKeys{
      CodingKey{"router-id", &PickUpPointModel::routerId},
      CodingKey{"type", &PickUpPointModel::type},
      CodingKey{"password", &PickUpPointModel::password},
      CodingKey{"source", &PickUpPointModel::source},
      CodingKey{"udp", &PickUpPointModel::udp},
      CodingKey{"alpn", &PickUpPointModel::alpn},
      CodingKey{"name", &PickUpPointModel::name},
      CodingKey{"sni", &PickUpPointModel::sni},
      CodingKey{"server", &PickUpPointModel::server},
      CodingKey{"skip-cert-verify", &PickUpPointModel::skipCertVerify},
      CodingKey{"port", &PickUpPointModel::port},
      CodingKey{"pingPort", &PickUpPointModel::pingPort},
      CodingKey{"smux", &PickUpPointModel::smux},
      CodingKey{"router-level", &PickUpPointModel::routerLevel},
      CodingKey{"is-default", &PickUpPointModel::isDefault},
  };

  static PickUpPointModel decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;
  bool operator==(const PickUpPointModel&) const = default;
};

}  // namespace zyvra::records
