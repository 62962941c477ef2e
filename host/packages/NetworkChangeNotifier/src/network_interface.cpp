/*
 * Produces interface values from two sources and converts them to and from JSON. `fromPath` picks
 * one link of a network path and fills in its addresses through the given lookups, while `all`
 * walks the hardware ports and asks the system directly. `encode` and `decode` share the key names
 * and the type texts in `kRawValues`. Parsing stops at the first fault and returns a text that
 * names the key.
 */
#include "NetworkChangeNotifier/network_interface.hpp"

#include <sys/socket.h>

#include <NetworkKit/hardware_ports.hpp>
#include <NetworkKit/interface_lookups.hpp>
#include <NetworkKit/wifi_name.hpp>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

namespace zyvra::network_change_notifier {

namespace {

using Type = NetworkInterface::InterfaceType;
using PathType = network_kit::NWInterface::InterfaceType;
using nlohmann::json;
using nlohmann::ordered_json;

// Read in both directions, by `rawValue` for writing and `interfaceTypeFromRawValue` for parsing.
// Changing a text makes JSON written with the old one fail to decode.
constexpr std::array<std::pair<Type, std::string_view>, 6> kRawValues = {{
    {Type::wifi, "wifi"},
    {Type::cellular, "cellular"},
    {Type::wiredEthernet, "wiredEthernet"},
    {Type::bluetooth, "bluetooth"},
    {Type::loopback, "loopback"},
    {Type::other, "other"},
}};

bool usable(const std::optional<std::string>& name) { return name && !name->empty(); }

// An endpoint with neither address becomes an empty object, which `optionalEndpoint` reads back as
// an endpoint with two absent fields. It thus stays distinct from no endpoint at all.
ordered_json encodeEndpoint(const NetworkInterface::IPEndpoint& endpoint) {
  ordered_json out = ordered_json::object();
  if (endpoint.iPv4Address) out["iPv4Address"] = *endpoint.iPv4Address;
  if (endpoint.iPv6Address) out["iPv6Address"] = *endpoint.iPv6Address;
  return out;
}

// For key `type` and text `missing` the result reads `"type": missing`.
std::unexpected<std::string> keyError(std::string_view key, std::string_view what) {
  return std::unexpected("\"" + std::string(key) + "\": " + std::string(what));
}

// A text that may be missing; null counts as missing.
std::expected<std::optional<std::string>, std::string> optionalText(const json& object,
                                                                    std::string_view key) {
  auto found = object.find(key);
  // Success with an empty optional inside: a missing text is no error, while a value of another
  // type is one.
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return keyError(key, "expected a text");
  return std::optional<std::string>(found->get<std::string>());
}

std::expected<std::optional<NetworkInterface::IPEndpoint>, std::string> optionalEndpoint(
    const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return std::optional<NetworkInterface::IPEndpoint>();
  }
  if (!found->is_object()) return keyError(key, "expected a keyed object");
  NetworkInterface::IPEndpoint endpoint;
  // Walks pointers to members, so both families share the same check and assignment.
  for (auto [field, name] :
       {std::pair{&NetworkInterface::IPEndpoint::iPv4Address, "iPv4Address"},
        std::pair{&NetworkInterface::IPEndpoint::iPv6Address, "iPv6Address"}}) {
    auto text = optionalText(*found, name);
    // The inner error already names its field, so the texts chain, as in `"address":
    // "iPv4Address": expected a text`.
    if (!text) return keyError(key, text.error());
    endpoint.*field = std::move(*text);
  }
  return std::optional(endpoint);
}

}  // namespace

// Wall-clock time with a fraction. If the system clock is set, the difference between two
// timestamps shifts with it.
double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string_view rawValue(Type type) {
  for (auto [t, raw] : kRawValues) {
    if (t == type) return raw;
  }
  // Reached only for a type that has no row in the table.
  return "other";
}

std::optional<Type> interfaceTypeFromRawValue(std::string_view raw) {
  for (auto [t, text] : kRawValues) {
    if (text == raw) return t;
  }
  return std::nullopt;
}

// The match is exact, case included. A hardware port never becomes `cellular` or `loopback` here.
Type interfaceTypeFromKind(const std::optional<std::string>& kind) {
  if (!kind) return Type::other;
  if (*kind == network_kit::kPortKindEthernet) return Type::wiredEthernet;
  if (*kind == network_kit::kPortKindIEEE80211) return Type::wifi;
  if (*kind == network_kit::kPortKindWWAN) return Type::wifi;
  if (*kind == network_kit::kPortKindBluetooth) return Type::bluetooth;
  return Type::other;
}

// A path has no Bluetooth type, so `bluetooth` comes only from a port kind or from parsed JSON.
Type interfaceTypeFromPath(PathType type) {
  switch (type) {
    case PathType::wifi:
      return Type::wifi;
    case PathType::cellular:
      return Type::cellular;
    case PathType::wiredEthernet:
      return Type::wiredEthernet;
    case PathType::loopback:
      return Type::loopback;
    case PathType::other:
      return Type::other;
  }
  return Type::other;
}

NetworkInterface::Lookups NetworkInterface::Lookups::system() {
  // Follows the field order of `Lookups`. The first two have the same signature, so swapping them
  // would still compile and exchange address and gateway.
  return {&NetworkInterface::getIPAddress, &NetworkInterface::getGateway, &secondsSince1970};
}

// Two passes in the order of the path's list. With wlp2s0 (wifi) before eth0 (wired) and a path
// that uses only wired links, the first pass picks eth0; if the path uses neither type, the second
// picks wlp2s0. Display name, hardware address and kind stay unset, as a path does not supply them
// here.
std::optional<NetworkInterface> NetworkInterface::fromPath(const network_kit::NWPath& path,
                                                           const Lookups& lookups) {
  // Points into the path's own list, so it is valid only as long as `path`.
  const network_kit::NWInterface* chosen = nullptr;
  for (const auto& candidate : path.availableInterfaces) {
    if (path.usesInterfaceType(candidate.type) && candidate.type != PathType::other) {
      chosen = &candidate;
      break;
    }
  }
  if (!chosen) {
    for (const auto& candidate : path.availableInterfaces) {
      if (candidate.type != PathType::other) {
        chosen = &candidate;
        break;
      }
    }
  }
  // An unsatisfied path yields none even when a link was chosen above.
  if (path.status == network_kit::NWPath::Status::unsatisfied || !chosen) return std::nullopt;

  NetworkInterface interface;
  interface.bsdName = chosen->name;
  std::optional<std::string> name = chosen->name;
  // Each lookup may be left empty, and its field then stays absent; a missing clock falls back to
  // the system's.
  if (lookups.ipAddress) interface.address = lookups.ipAddress(name);
  if (lookups.gateway && !chosen->name.empty()) interface.gateway = lookups.gateway(name);
  interface.type = interfaceTypeFromPath(chosen->type);
  interface.timestamp = lookups.now ? lookups.now() : secondsSince1970();
  return interface;
}

// The ordered JSON type keeps keys in the order they are inserted, so the order of these lines is
// the order of the output.
ordered_json NetworkInterface::encode() const {
  ordered_json out = ordered_json::object();
  out["bsdName"] = bsdName;
  if (displayName) out["displayName"] = *displayName;
  if (hardMAC) out["hardMAC"] = *hardMAC;
  if (address) out["address"] = encodeEndpoint(*address);
  if (gateway) out["gateway"] = encodeEndpoint(*gateway);
  if (kind) out["kind"] = *kind;
  out["type"] = std::string(rawValue(type));
  out["timestamp"] = timestamp;
  return out;
}

// Checks the name first, then the optional fields, the type and the timestamp, so with several
// faults only the earliest in that order is reported. An empty `bsdName` is accepted.
std::expected<NetworkInterface, std::string> NetworkInterface::decode(const json& in) {
  if (!in.is_object()) return std::unexpected(std::string("expected a keyed object"));
  NetworkInterface value;

  auto name = in.find("bsdName");
  if (name == in.end() || name->is_null()) return keyError("bsdName", "missing");
  if (!name->is_string()) return keyError("bsdName", "expected a text");
  value.bsdName = name->get<std::string>();

  for (auto [field, key] : {std::pair{&NetworkInterface::displayName, "displayName"},
                            std::pair{&NetworkInterface::hardMAC, "hardMAC"},
                            std::pair{&NetworkInterface::kind, "kind"}}) {
    auto text = optionalText(in, key);
    // Passed on unchanged, since `optionalText` has already put the key in front.
    if (!text) return std::unexpected(text.error());
    value.*field = std::move(*text);
  }
  for (auto [field, key] : {std::pair{&NetworkInterface::address, "address"},
                            std::pair{&NetworkInterface::gateway, "gateway"}}) {
    auto endpoint = optionalEndpoint(in, key);
    if (!endpoint) return std::unexpected(endpoint.error());
    value.*field = std::move(*endpoint);
  }

  // Unlike the optional fields, a null here counts as missing and is refused.
  auto type = in.find("type");
  if (type == in.end() || type->is_null()) return keyError("type", "missing");
  if (!type->is_string()) return keyError("type", "expected a text");
  auto parsed = interfaceTypeFromRawValue(type->get<std::string>());
  if (!parsed) return keyError("type", "not an interface type: " + type->get<std::string>());
  value.type = *parsed;

  auto timestamp = in.find("timestamp");
  if (timestamp == in.end() || timestamp->is_null()) return keyError("timestamp", "missing");
  // Integers pass as well and are converted to double.
  if (!timestamp->is_number()) return keyError("timestamp", "expected a number");
  value.timestamp = timestamp->get<double>();
  return value;
}

// The JSON library writes a non-finite number as null, which `decode` would then refuse as a
// missing timestamp.
std::optional<ordered_json> NetworkInterface::descriptionMap() const {
  // JSON has no form for these, so the keyed form cannot be written.
  if (!std::isfinite(timestamp)) return std::nullopt;
  auto out = encode();
  if (!out.is_object()) return std::nullopt;
  return out;
}

// Asks for the name at the time of the call; it is not stored in the value, so `encode` does not
// carry it.
std::optional<std::string> NetworkInterface::wifiSSID() const { return wifiSSID(bsdName); }

// An interface that is found but has no address gives an endpoint with both fields absent, not
// none. The two compare as different, and so do interfaces that hold them.
std::optional<NetworkInterface::IPEndpoint> NetworkInterface::getIPAddress(
    const std::optional<std::string>& bsdName) {
  if (!usable(bsdName)) return std::nullopt;
  auto texts = network_kit::interfaceAddressTexts(*bsdName);
  if (!texts) return std::nullopt;
  IPEndpoint endpoint;
  if (!texts->ipv4.empty()) endpoint.iPv4Address = texts->ipv4.front();
  if (!texts->ipv6.empty()) endpoint.iPv6Address = texts->ipv6.front();
  return endpoint;
}

// A usable name always gives an endpoint, even if neither family has a gateway, and `encode` then
// writes an empty object for it.
std::optional<NetworkInterface::IPEndpoint> NetworkInterface::getGateway(
    const std::optional<std::string>& bsdName) {
  if (!usable(bsdName)) return std::nullopt;
  return IPEndpoint{network_kit::interfaceGateway(*bsdName, AF_INET),
                    network_kit::interfaceGateway(*bsdName, AF_INET6)};
}

std::optional<std::string> NetworkInterface::currentWifiSSID() {
  return network_kit::currentWifiNetworkName();
}

std::optional<std::string> NetworkInterface::wifiSSID(const std::string& bsdName) {
  return network_kit::wifiNetworkName(bsdName);
}

std::vector<NetworkInterface> NetworkInterface::all(const std::filesystem::path& sysClassNet) {
  std::vector<NetworkInterface> interfaces;
  for (auto& port : network_kit::hardwarePorts(sysClassNet)) {
    NetworkInterface interface;
    // Copied rather than moved, because the two lookups below still need the name.
    interface.bsdName = port.bsdName;
    interface.displayName = std::move(port.displayName);
    interface.hardMAC = std::move(port.hardwareAddress);
    interface.kind = std::move(port.kind);
    // Reads the kind from its new place, since the port's own text has just been moved away.
    interface.type = interfaceTypeFromKind(interface.kind);
    interface.address = getIPAddress(port.bsdName);
    interface.gateway = getGateway(port.bsdName);
    interfaces.push_back(std::move(interface));
  }
  return interfaces;
}

// Builds the full list on each call, with address and gateway lookups for every port, so a caller
// with many names does better to call `all` once. The first match decides, and a port without a
// display name gives the same none as an unknown port.
std::optional<std::string> NetworkInterface::displayNameWith(
    const std::string& bsdName, const std::filesystem::path& sysClassNet) {
  for (auto& interface : all(sysClassNet)) {
    if (interface.bsdName == bsdName) return interface.displayName;
  }
  return std::nullopt;
}

// Searches as `displayNameWith` does and at the same cost; none means either no such port or no
// hardware address.
std::optional<std::string> NetworkInterface::hardMACWith(const std::string& bsdName,
                                                         const std::filesystem::path& sysClassNet) {
  for (auto& interface : all(sysClassNet)) {
    if (interface.bsdName == bsdName) return interface.hardMAC;
  }
  return std::nullopt;
}

}  // namespace zyvra::network_change_notifier
