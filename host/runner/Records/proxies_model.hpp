/*
 * Holds a proxy configuration as a tree of records: the root keeps a list of pick-up points and
 * optional DNS, tun and speed-test records, each with a key table of its own. Decoding goes down
 * through the nested tables, and an error raised deep inside fails the whole configuration with a
 * path such as "proxies[1].port". Encoding takes the same way and leaves out each optional that is
 * empty.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Records/keyed_coding.hpp"
#include "Records/pick_up_point_model.hpp"

namespace zyvra::records {

// Tun settings: the only fields of these records that always hold a value, and so must be
// present when decoded.
struct ProxiesTun {
  // These defaults serve a ProxiesTun made in code. They don't fill in for a key missing from a
  // document, which is an error even though a default exists.
  bool dnsHijack = true;
  bool autoDetectInterface = false;
  bool autoRoute = true;
  bool enable = false;

  // Keys are checked in this order, and the first failure ends the decoding: {"enable":true} lacks
  // three keys but reports only "dns-hijack".
  static constexpr std::tuple CodingKeys{
      CodingKey{"dns-hijack", &ProxiesTun::dnsHijack},
      CodingKey{"auto-detect-interface", &ProxiesTun::autoDetectInterface},
      CodingKey{"auto-route", &ProxiesTun::autoRoute},
      CodingKey{"enable", &ProxiesTun::enable},
  };

  static ProxiesTun decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;
  bool operator==(const ProxiesTun&) const = default;
};

// A map holding none of these keys still decodes to a present but empty record, so it is written
// back as "dns":{}; a plain string in its place is a type mismatch.
struct DNSModel {
  std::optional<std::vector<std::string>> defaultnameserver;
  std::optional<bool> enable;
  std::optional<std::string> listen;
  std::optional<std::string> enhancedmode;
  std::optional<std::vector<std::string>> nameserver;
  std::optional<std::string> fakeiprange;

  static constexpr std::tuple CodingKeys{
      CodingKey{"default-nameserver", &DNSModel::defaultnameserver},
      CodingKey{"enable", &DNSModel::enable},
      CodingKey{"listen", &DNSModel::listen},
      CodingKey{"enhanced-mode", &DNSModel::enhancedmode},
      CodingKey{"nameserver", &DNSModel::nameserver},
      CodingKey{"fake-ip-range", &DNSModel::fakeiprange},
  };

  static DNSModel decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;
  bool operator==(const DNSModel&) const = default;
};

struct SpeedTestConfigModel {
  std::optional<std::int64_t> downloadFileSize;
  std::optional<std::int64_t> pingTimes;
  std::optional<std::int64_t> uploadFileSize;

  static constexpr std::tuple CodingKeys{
      CodingKey{"downloadFileSize", &SpeedTestConfigModel::downloadFileSize},
      CodingKey{"pingTimes", &SpeedTestConfigModel::pingTimes},
      CodingKey{"uploadFileSize", &SpeedTestConfigModel::uploadFileSize},
  };

  static SpeedTestConfigModel decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;
  bool operator==(const SpeedTestConfigModel&) const = default;
};

// A whole proxy configuration. The key table's order, which is the coding order, differs from
// the declaration order.
struct ProxiesModel {
  std::optional<std::string> externalcontroller;
  std::optional<std::string> loglevel;
  std::optional<std::int64_t> mixedport;
  // Must be an integer that fits 64 signed bits: 18446744073709551615 is a type mismatch, and so
  // is a number written as text.
  std::optional<std::int64_t> socksport;
  std::optional<std::string> clientversion;
  std::optional<std::string> mode;
  // An empty list is kept apart from no list: [] is written back as [], an empty optional not at
  // all.
  std::optional<std::vector<PickUpPointModel>> proxies;
  std::optional<DNSModel> dns;
  std::optional<std::vector<std::string>> rules;
  // Null or no key means no tun record, but once a map is given, each of the four ProxiesTun keys
  // has to be in it.
  std::optional<ProxiesTun> tun;
  std::optional<std::string> secret;
  std::optional<SpeedTestConfigModel> speedTestConfig;
  std::optional<std::vector<std::string>> securityDns;
  std::optional<std::string> interfaceName;

  // Moving an entry changes the encoded text, which the tests compare character by character;
  // moving a field above does not.
  static constexpr std::tuple CodingKeys{
      CodingKey{"proxies", &ProxiesModel::proxies},
      CodingKey{"dns", &ProxiesModel::dns},
      CodingKey{"socks-port", &ProxiesModel::socksport},
      CodingKey{"mode", &ProxiesModel::mode},
      CodingKey{"mixed-port", &ProxiesModel::mixedport},
      CodingKey{"log-level", &ProxiesModel::loglevel},
      CodingKey{"external-controller", &ProxiesModel::externalcontroller},
      CodingKey{"secret", &ProxiesModel::secret},
      CodingKey{"rules", &ProxiesModel::rules},
      CodingKey{"client-version", &ProxiesModel::clientversion},
      CodingKey{"tun", &ProxiesModel::tun},
      CodingKey{"speedTestConfig", &ProxiesModel::speedTestConfig},
      CodingKey{"securityDns", &ProxiesModel::securityDns},
      CodingKey{"interface-name", &ProxiesModel::interfaceName},
  };

  static ProxiesModel decode(const Decoder& decoder);
  void encode(Encoder& encoder) const;
  bool operator==(const ProxiesModel&) const = default;
};

}  // namespace zyvra::records
