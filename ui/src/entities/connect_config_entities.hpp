/*
 * Describes two families of JSON objects: an entry point's configuration with its proxies, tun and
 * DNS parts, and the rule lines of a group. A third set, ConnectConfig..., has nearly the same
 * shape but differs in some types. Inner structs come before the ones that hold them by value.
 * Many keys contain dashes, which C++ names cannot, so kFields does the translation. Nearly all
 * members are optional, and a reader has to test each level on the way down.
 */
#pragma once

// Entities of an entry point's connection configuration and of the group's routing rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "entities/entity.hpp"

namespace appcore::entities {

// Stream multiplexing of one proxy; the builder reads "enable" and "concurrency".
struct PickUpPointConfigResponseDataProxiesSmux : Entity<PickUpPointConfigResponseDataProxiesSmux> {
  static constexpr std::string_view kTypeName = "PickUpPointConfigResponseDataProxiesSmux";

  // Three states are possible: true, false and not sent. The reader decides what the last one
  // means.
  std::optional<bool> enable;
  std::optional<std::int64_t> concurrency;
  std::optional<std::int64_t> idleTimeout;
  // The one member here without an unset state: it is 0 until a value is assigned, so a reader
  // cannot tell a missing lifetime from one sent as 0.
  std::int64_t smuxSessionLifetime = 0;

  static constexpr std::tuple kFields{
      Field{"enable", &PickUpPointConfigResponseDataProxiesSmux::enable},
      Field{"concurrency", &PickUpPointConfigResponseDataProxiesSmux::concurrency},
      Field{"idle-timeout", &PickUpPointConfigResponseDataProxiesSmux::idleTimeout},
      Field{"smux-session-lifetime",
            &PickUpPointConfigResponseDataProxiesSmux::smuxSessionLifetime},
  };
};

// One tunnel proxy of the configuration.
struct PickUpPointConfigResponseDataProxies : Entity<PickUpPointConfigResponseDataProxies> {
  static constexpr std::string_view kTypeName = "PickUpPointConfigResponseDataProxies";

  std::optional<std::string> name;
  std::optional<std::string> server;
  std::optional<std::string> sni;
  std::optional<bool> udp;
  std::optional<std::string> password;
  // The id is text while routerLevel below is a number, although their keys look alike.
  std::optional<std::string> routerId;
  std::optional<std::string> source;
  // Both ports of a proxy are text, whereas mixedPort and socksPort of the whole configuration are
  // numbers. Code that needs a number here has to convert and handle text that is not one.
  std::optional<std::string> port;
  std::optional<std::string> pingPort;
  std::optional<std::string> type;
  // A bare test of this optional asks whether the key was sent, not whether it is true: with false
  // sent, the test still succeeds. The value itself has to be read, for instance with
  // value_or(false).
  std::optional<bool> skipCertVerify;
  // A missing object and an object whose enable is unset are different states, so both levels need
  // a test.
  std::optional<PickUpPointConfigResponseDataProxiesSmux> smux;
  // Unset means that no list was sent; an empty list is a value of its own.
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::int64_t> routerLevel;
  // Nothing in the type limits this to one proxy of the list, so a search has to cope with several
  // or none.
  std::optional<bool> isDefault;

  // The spelling is not uniform: "router-id" and "skip-cert-verify" have dashes while "pingPort"
  // does not. A key has to be copied as sent, not derived from the member's name.
  static constexpr std::tuple kFields{
      Field{"name", &PickUpPointConfigResponseDataProxies::name},
      Field{"server", &PickUpPointConfigResponseDataProxies::server},
      Field{"sni", &PickUpPointConfigResponseDataProxies::sni},
      Field{"udp", &PickUpPointConfigResponseDataProxies::udp},
      Field{"password", &PickUpPointConfigResponseDataProxies::password},
      Field{"router-id", &PickUpPointConfigResponseDataProxies::routerId},
      Field{"source", &PickUpPointConfigResponseDataProxies::source},
      Field{"port", &PickUpPointConfigResponseDataProxies::port},
      Field{"pingPort", &PickUpPointConfigResponseDataProxies::pingPort},
      Field{"type", &PickUpPointConfigResponseDataProxies::type},
      Field{"skip-cert-verify", &PickUpPointConfigResponseDataProxies::skipCertVerify},
      Field{"smux", &PickUpPointConfigResponseDataProxies::smux},
      Field{"alpn", &PickUpPointConfigResponseDataProxies::alpn},
      Field{"router-level", &PickUpPointConfigResponseDataProxies::routerLevel},
      Field{"is-default", &PickUpPointConfigResponseDataProxies::isDefault},
  };
};

// Tun settings; the builder reads "auto-route".
struct PickUpPointConfigResponseDataTun : Entity<PickUpPointConfigResponseDataTun> {
  static constexpr std::string_view kTypeName = "PickUpPointConfigResponseDataTun";

  // The four flags share one type, so a wrong pairing in kFields would compile without complaint
  // and only show up as a swapped setting.
  std::optional<bool> enable;
  std::optional<bool> autoDetectInterface;
  std::optional<bool> dnsHijack;
  std::optional<bool> autoRoute;

  static constexpr std::tuple kFields{
      Field{"enable", &PickUpPointConfigResponseDataTun::enable},
      Field{"auto-detect-interface", &PickUpPointConfigResponseDataTun::autoDetectInterface},
      Field{"dns-hijack", &PickUpPointConfigResponseDataTun::dnsHijack},
      Field{"auto-route", &PickUpPointConfigResponseDataTun::autoRoute},
  };
};

// DNS settings of the configuration.
struct PickUpPointConfigResponseDataDns : Entity<PickUpPointConfigResponseDataDns> {
  static constexpr std::string_view kTypeName = "PickUpPointConfigResponseDataDns";

  // This list and nameserver below have the same type and similar keys, and each can be missing
  // without the other.
  std::optional<std::vector<std::string>> defaultNameserver;
  std::optional<std::string> enhancedMode;
  std::optional<std::string> listen;
  std::optional<bool> enable;
  std::optional<std::vector<std::string>> nameserver;
  // Kept as plain text: nothing here checks that it describes an address range, and the same goes
  // for listen.
  std::optional<std::string> fakeIpRange;

  static constexpr std::tuple kFields{
      Field{"default-nameserver", &PickUpPointConfigResponseDataDns::defaultNameserver},
      Field{"enhanced-mode", &PickUpPointConfigResponseDataDns::enhancedMode},
      Field{"listen", &PickUpPointConfigResponseDataDns::listen},
      Field{"enable", &PickUpPointConfigResponseDataDns::enable},
      Field{"nameserver", &PickUpPointConfigResponseDataDns::nameserver},
      Field{"fake-ip-range", &PickUpPointConfigResponseDataDns::fakeIpRange},
  };
};

// Speed-test settings; nothing reads them.
struct PickUpPointConfigResponseDataSpeedTestConfig
    : Entity<PickUpPointConfigResponseDataSpeedTestConfig> {
  static constexpr std::string_view kTypeName = "PickUpPointConfigResponseDataSpeedTestConfig";

  // The sizes are bare numbers, and the type does not record their unit.
  std::optional<std::int64_t> uploadFileSize;
  std::optional<std::int64_t> downloadFileSize;
  std::optional<std::int64_t> pingTimes;

  static constexpr std::tuple kFields{
      Field{"uploadFileSize", &PickUpPointConfigResponseDataSpeedTestConfig::uploadFileSize},
      Field{"downloadFileSize", &PickUpPointConfigResponseDataSpeedTestConfig::downloadFileSize},
      Field{"pingTimes", &PickUpPointConfigResponseDataSpeedTestConfig::pingTimes},
  };
};

// The entry point's connection configuration.
struct PickUpPointConfigResponseData : Entity<PickUpPointConfigResponseData> {
  static constexpr std::string_view kTypeName = "PickUpPointConfigResponseData";

  // Unset and empty both leave no proxy to connect through, so a reader has to rule out both
  // before taking the first element.
  std::optional<std::vector<PickUpPointConfigResponseDataProxies>> proxies;
  std::optional<PickUpPointConfigResponseDataTun> tun;
  std::optional<std::string> mode;
  std::optional<PickUpPointConfigResponseDataDns> dns;
  // The type is wider than a port number and sets no range. Code that narrows it to 16 bits has to
  // check first: 70000 would turn into 70000 - 65536 = 4464.
  std::optional<std::int64_t> mixedPort;
  std::optional<std::string> logLevel;
  std::optional<std::string> externalController;
  std::optional<std::int64_t> socksPort;
  std::optional<PickUpPointConfigResponseDataSpeedTestConfig> speedTestConfig;
  // This list stands beside the dns object, not inside it, so it can be present when dns is
  // missing.
  std::optional<std::vector<std::string>> securityDns;

  // "speedTestConfig" and "securityDns" are written without dashes among keys such as "mixed-port"
  // and "log-level".
  static constexpr std::tuple kFields{
      Field{"proxies", &PickUpPointConfigResponseData::proxies},
      Field{"tun", &PickUpPointConfigResponseData::tun},
      Field{"mode", &PickUpPointConfigResponseData::mode},
      Field{"dns", &PickUpPointConfigResponseData::dns},
      Field{"mixed-port", &PickUpPointConfigResponseData::mixedPort},
      Field{"log-level", &PickUpPointConfigResponseData::logLevel},
      Field{"external-controller", &PickUpPointConfigResponseData::externalController},
      Field{"socks-port", &PickUpPointConfigResponseData::socksPort},
      Field{"speedTestConfig", &PickUpPointConfigResponseData::speedTestConfig},
      Field{"securityDns", &PickUpPointConfigResponseData::securityDns},
  };
};

// Answer of GET "/pickUpPoint/config".
struct PickUpPointConfigResponseEntity : Entity<PickUpPointConfigResponseEntity> {
  static constexpr std::string_view kTypeName = "PickUpPointConfigResponseEntity";

  std::optional<std::string> code;
  std::optional<std::string> msg;
  std::optional<std::string> requestId;
  std::optional<bool> success;
  // Reaching a proxy's server goes through data, proxies, an element and then server, and each of
  // these steps can come up empty.
  std::optional<PickUpPointConfigResponseData> data;

  static constexpr std::tuple kFields{
      Field{"code", &PickUpPointConfigResponseEntity::code},
      Field{"msg", &PickUpPointConfigResponseEntity::msg},
      Field{"requestId", &PickUpPointConfigResponseEntity::requestId},
      Field{"success", &PickUpPointConfigResponseEntity::success},
      Field{"data", &PickUpPointConfigResponseEntity::data},
  };
};

// Rule lines of the user's group.
struct GroupRuleResponseData : Entity<GroupRuleResponseData> {
  static constexpr std::string_view kTypeName = "GroupRuleResponseData";

  // Each element is one whole rule line as text. The company's lines and the default ones stay in
  // separate lists, so whoever joins them decides the order.
  std::optional<std::vector<std::string>> companyRule;
  std::optional<std::vector<std::string>> defaultRule;
  std::optional<std::int64_t> groupID;
  std::optional<std::int64_t> version;
  // Unset is not the same as false here: it says that the answer gave no setting, and the reader
  // has to choose the default.
  std::optional<bool> killSwitch;

  static constexpr std::tuple kFields{
      Field{"companyRule", &GroupRuleResponseData::companyRule},
      Field{"defaultRule", &GroupRuleResponseData::defaultRule},
      Field{"groupID", &GroupRuleResponseData::groupID},
      Field{"version", &GroupRuleResponseData::version},
      Field{"killSwitch", &GroupRuleResponseData::killSwitch},
  };
};

// Answer of GET "/groupRule/get".
struct GroupRuleResponseEntity : Entity<GroupRuleResponseEntity> {
  static constexpr std::string_view kTypeName = "GroupRuleResponseEntity";

  std::optional<std::string> code;
  // A missing payload differs from a payload with empty rule lists; only the latter says that the
  // group has no lines.
  std::optional<GroupRuleResponseData> data;
  std::optional<std::string> msg;
  std::optional<bool> success;

  static constexpr std::tuple kFields{
      Field{"code", &GroupRuleResponseEntity::code},
      Field{"data", &GroupRuleResponseEntity::data},
      Field{"msg", &GroupRuleResponseEntity::msg},
      Field{"success", &GroupRuleResponseEntity::success},
  };
};

// Registered only; unlike the pick-up configuration its numbers are text.
struct ConnectConfigProxiesSmux : Entity<ConnectConfigProxiesSmux> {
  static constexpr std::string_view kTypeName = "ConnectConfigProxiesSmux";

  std::optional<bool> enable;
  // Text here but a number in the pick-up configuration, so moving a value across needs a
  // conversion, such as 8 to "8". This struct also has no counterpart of smuxSessionLifetime.
  std::optional<std::string> concurrency;
  std::optional<std::string> idleTimeout;

  static constexpr std::tuple kFields{
      Field{"enable", &ConnectConfigProxiesSmux::enable},
      Field{"concurrency", &ConnectConfigProxiesSmux::concurrency},
      Field{"idle-timeout", &ConnectConfigProxiesSmux::idleTimeout},
  };
};

// Registered only; "router-level" is text here.
struct ConnectConfigProxies : Entity<ConnectConfigProxies> {
  static constexpr std::string_view kTypeName = "ConnectConfigProxies";

  // The members match those of the pick-up proxy except that pingPort is absent and routerLevel is
  // text.
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::string> name;
  std::optional<std::string> password;
  std::optional<std::string> port;
  std::optional<std::string> routerId;
  std::optional<std::string> routerLevel;
  std::optional<std::string> server;
  std::optional<bool> skipCertVerify;
  // Uses the variant of the multiplexing settings whose numbers are text; the pick-up struct is a
  // separate type and cannot be assigned to it.
  std::optional<ConnectConfigProxiesSmux> smux;
  std::optional<std::string> sni;
  std::optional<std::string> source;
  std::optional<std::string> type;
  std::optional<bool> udp;
  std::optional<bool> isDefault;

  static constexpr std::tuple kFields{
      Field{"alpn", &ConnectConfigProxies::alpn},
      Field{"name", &ConnectConfigProxies::name},
      Field{"password", &ConnectConfigProxies::password},
      Field{"port", &ConnectConfigProxies::port},
      Field{"router-id", &ConnectConfigProxies::routerId},
      Field{"router-level", &ConnectConfigProxies::routerLevel},
      Field{"server", &ConnectConfigProxies::server},
      Field{"skip-cert-verify", &ConnectConfigProxies::skipCertVerify},
      Field{"smux", &ConnectConfigProxies::smux},
      Field{"sni", &ConnectConfigProxies::sni},
      Field{"source", &ConnectConfigProxies::source},
      Field{"type", &ConnectConfigProxies::type},
      Field{"udp", &ConnectConfigProxies::udp},
      Field{"is-default", &ConnectConfigProxies::isDefault},
  };
};

// Registered only: no call decodes it.
struct ConnectConfigDns : Entity<ConnectConfigDns> {
  static constexpr std::string_view kTypeName = "ConnectConfigDns";

  // The keys and value types are the same as in the pick-up DNS settings, but the two structs are
  // unrelated types, so copying goes member by member.
  std::optional<bool> enable;
  std::optional<std::string> listen;
  std::optional<std::string> fakeIpRange;
  std::optional<std::string> enhancedMode;
  std::optional<std::vector<std::string>> defaultNameserver;
  std::optional<std::vector<std::string>> nameserver;

  static constexpr std::tuple kFields{
      Field{"enable", &ConnectConfigDns::enable},
      Field{"listen", &ConnectConfigDns::listen},
      Field{"fake-ip-range", &ConnectConfigDns::fakeIpRange},
      Field{"enhanced-mode", &ConnectConfigDns::enhancedMode},
      Field{"default-nameserver", &ConnectConfigDns::defaultNameserver},
      Field{"nameserver", &ConnectConfigDns::nameserver},
  };
};

// Registered only: no call decodes it.
struct ConnectConfigTun : Entity<ConnectConfigTun> {
  static constexpr std::string_view kTypeName = "ConnectConfigTun";

  // These are the only Required members of this header; the pick-up tun settings hold the same
  // four keys as optionals. Each key appears here and again in kFields, and the two spellings have
  // to agree.
  Required<bool> autoDetectInterface{kTypeName, "auto-detect-interface"};
  Required<bool> autoRoute{kTypeName, "auto-route"};
  Required<bool> dnsHijack{kTypeName, "dns-hijack"};
  Required<bool> enable{kTypeName, "enable"};

  static constexpr std::tuple kFields{
      Field{"auto-detect-interface", &ConnectConfigTun::autoDetectInterface},
      Field{"auto-route", &ConnectConfigTun::autoRoute},
      Field{"dns-hijack", &ConnectConfigTun::dnsHijack},
      Field{"enable", &ConnectConfigTun::enable},
  };
};

// Registered only: no call decodes it.
struct ConnectConfigEntity : Entity<ConnectConfigEntity> {
  static constexpr std::string_view kTypeName = "ConnectConfigEntity";

  // Unlike the pick-up answer there is no envelope: the settings sit at the top level. Compared
  // with PickUpPointConfigResponseData, this object adds a client version, rules and an interface
  // name, and has no speed-test settings or securityDns.
  std::optional<std::string> externalController;
  std::optional<std::string> logLevel;
  std::optional<std::int64_t> mixedPort;
  std::optional<std::int64_t> socksPort;
  std::optional<std::string> clientVersion;
  std::optional<std::string> mode;
  std::optional<std::vector<ConnectConfigProxies>> proxies;
  std::optional<ConnectConfigDns> dns;
  // A single list, where GroupRuleResponseData keeps company and default rules apart.
  std::optional<std::vector<std::string>> rules;
  // The object as a whole may be missing, although the members inside it are Required.
  std::optional<ConnectConfigTun> tun;
  std::optional<std::string> interfaceName;

  static constexpr std::tuple kFields{
      Field{"external-controller", &ConnectConfigEntity::externalController},
      Field{"log-level", &ConnectConfigEntity::logLevel},
      Field{"mixed-port", &ConnectConfigEntity::mixedPort},
      Field{"socks-port", &ConnectConfigEntity::socksPort},
      Field{"client-version", &ConnectConfigEntity::clientVersion},
      Field{"mode", &ConnectConfigEntity::mode},
      Field{"proxies", &ConnectConfigEntity::proxies},
      Field{"dns", &ConnectConfigEntity::dns},
      Field{"rules", &ConnectConfigEntity::rules},
      Field{"tun", &ConnectConfigEntity::tun},
      Field{"interface-name", &ConnectConfigEntity::interfaceName},
  };
};

}  // namespace appcore::entities
