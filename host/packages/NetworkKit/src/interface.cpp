#include "NetworkKit/interface.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "NetworkKit/decoding_error.hpp"
#include "NetworkKit/hardware_ports.hpp"
#include "numeric_host.hpp"

namespace zyvra::network_kit {

namespace {

using Family = Interface::Family;

constexpr std::size_t kMacLength = 6;

std::string macText(const unsigned char* bytes) {
  char text[3 * kMacLength] = {};
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return text;
}

Family familyOf(int addressFamily) {
  switch (addressFamily) {
    case AF_INET:
      return Family::ipv4;
    case AF_INET6:
      return Family::ipv6;
    case AF_PACKET:
      return Family::ethernet;
    default:
      return Family::other;
  }
}

// The text of an address, netmask or broadcast record.
std::optional<std::string> recordText(const sockaddr* record) {
  if (record == nullptr) return std::nullopt;
  switch (record->sa_family) {
    case AF_INET6: {
      char text[INET6_ADDRSTRLEN] = {};
      auto* v6 = reinterpret_cast<const sockaddr_in6*>(record);
      if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return std::nullopt;
      return std::string(text);
    }
    case AF_PACKET: {
      // Only Ethernet-type links have a MAC: loopback's six zero bytes are none.
      auto* link = reinterpret_cast<const sockaddr_ll*>(record);
      if (link->sll_halen != kMacLength || link->sll_hatype != ARPHRD_ETHER) return std::nullopt;
      return macText(link->sll_addr);
    }
    case AF_INET:
      return detail::numericHost(record);
    default:
      return std::nullopt;
  }
}

Interface makeRecord(const ifaddrs& entry) {
  unsigned flags = entry.ifa_flags;
  auto address = recordText(entry.ifa_addr);
  std::optional<std::string> broadcast;
  if ((flags & IFF_BROADCAST) != 0) broadcast = recordText(entry.ifa_broadaddr);
  // Without a broadcast address of its own, getifaddrs repeats the local one there.
  if (broadcast && broadcast == address) broadcast.reset();
  return Interface(entry.ifa_name, familyOf(entry.ifa_addr->sa_family),
                   hardwareAddressOf(entry.ifa_name), address, recordText(entry.ifa_netmask),
                   (flags & IFF_RUNNING) != 0, (flags & IFF_UP) != 0, (flags & IFF_LOOPBACK) != 0,
                   (flags & IFF_MULTICAST) != 0, std::move(broadcast));
}

// The getifaddrs walk; records without a name or an address are passed over.
template <class Keep>
std::vector<Interface> walk(Keep keep) {
  std::vector<Interface> records;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return records;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
    if (!keep(entry->ifa_name, entry->ifa_addr->sa_family)) continue;
    records.push_back(makeRecord(*entry));
  }
  return records;
}

[[noreturn]] void fail(DecodingError::Kind kind, const std::string& text) {
  throw DecodingError(kind, text);
}

const nlohmann::json& required(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) {
    fail(DecodingError::Kind::keyNotFound,
         std::string("No value associated with key \"") + key + "\"");
  }
  return *found;
}

bool requiredFlag(const nlohmann::json& object, const char* key) {
  const auto& value = required(object, key);
  if (!value.is_boolean()) {
    fail(DecodingError::Kind::typeMismatch, std::string("Expected Bool for key \"") + key + "\"");
  }
  return value.get<bool>();
}

std::string requiredText(const nlohmann::json& object, const char* key) {
  const auto& value = required(object, key);
  if (!value.is_string()) {
    fail(DecodingError::Kind::typeMismatch, std::string("Expected String for key \"") + key + "\"");
  }
  return value.get<std::string>();
}

std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    fail(DecodingError::Kind::typeMismatch, std::string("Expected String for key \"") + key + "\"");
  }
  return found->get<std::string>();
}

}  // namespace

std::optional<Family> Interface::familyFromRawValue(std::int64_t value) {
  if (value < 0 || value > 3) return std::nullopt;
  return static_cast<Family>(value);
}

std::string_view Interface::toString(Family family) {
  switch (family) {
    case Family::ipv4:
      return "IPv4";
    case Family::ipv6:
      return "IPv6";
    case Family::ethernet:
      return "Ethernet";
    case Family::other:
      break;
  }
  return "other";
}

Interface::Interface(std::string name, Family family, std::optional<std::string> hardwareAddress,
                     std::optional<std::string> address, std::optional<std::string> netmask,
                     bool running, bool up, bool loopback, bool multicastSupported,
                     std::optional<std::string> broadcastAddress)
    : id(UUID::random()),
      name_(std::move(name)),
      family_(family),
      hardwareAddress_(std::move(hardwareAddress)),
      address_(std::move(address)),
      netmask_(std::move(netmask)),
      broadcastAddress_(std::move(broadcastAddress)),
      running_(running),
      up_(up),
      loopback_(loopback),
      multicastSupported_(multicastSupported) {}

std::vector<Interface> Interface::allInterfaces() {
  return walk([](const char*, int family) { return family == AF_INET || family == AF_INET6; });
}

std::vector<Interface> Interface::interfaces(const Filter& filter) {
  return walk([&filter](const char* name, int family) { return filter(name, familyOf(family)); });
}

std::vector<std::string> Interface::interfaceNameList(const Filter& filter) {
  std::unordered_set<std::string> names;
  for (const auto& record : interfaces(filter)) {
    if (!record.name().empty()) names.insert(record.name());
  }
  return {names.begin(), names.end()};
}

std::vector<NetworkInterface> Interface::allNetworkInterfaceInfo() {
  std::vector<NetworkInterface> ports;
  for (auto& port : hardwarePorts()) {
    ports.push_back({port.displayName, port.bsdName, port.hardwareAddress, port.kind});
  }
  return ports;
}

std::optional<std::vector<std::uint8_t>> Interface::addressBytes() const {
  if (!address_) return std::nullopt;
  int af = family_ == Family::ipv4 ? AF_INET : family_ == Family::ipv6 ? AF_INET6 : -1;
  if (af < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(af == AF_INET ? 4 : 16, 0);
  if (::inet_pton(af, address_->c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::string Interface::debugDescription() const {
  static constexpr std::string_view kCaseNames[] = {"ipv4", "ipv6", "ethernet", "other"};
  std::string text = "Interface name:" + name_;
  text += " family:";
  text += kCaseNames[static_cast<int>(family_)];
  if (address_) text += " ip:" + *address_;
  text += up_ ? " (up)" : " (down)";
  text += running_ ? " (running)" : "(not running)";
  return text;
}

nlohmann::ordered_json Interface::encode() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id.uuidString();
  out["name"] = name_;
  out["family"] = static_cast<int>(family_);
  if (hardwareAddress_) out["hardwareAddress"] = *hardwareAddress_;
  if (address_) out["address"] = *address_;
  if (netmask_) out["netmask"] = *netmask_;
  if (broadcastAddress_) out["broadcastAddress"] = *broadcastAddress_;
  out["running"] = running_;
  out["up"] = up_;
  out["loopback"] = loopback_;
  out["multicastSupported"] = multicastSupported_;
  return out;
}

Interface Interface::decode(const nlohmann::json& value) {
  if (!value.is_object()) fail(DecodingError::Kind::typeMismatch, "Expected a keyed object");
  auto id = UUID::fromText(requiredText(value, "id"));
  if (!id)
    fail(DecodingError::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
  std::string name = requiredText(value, "name");
  const auto& raw = required(value, "family");
  if (!raw.is_number_integer())
    fail(DecodingError::Kind::typeMismatch, "Expected Int for key \"family\"");
  auto family = familyFromRawValue(raw.get<std::int64_t>());
  if (!family) {
    fail(DecodingError::Kind::dataCorrupted,
         "Cannot initialize Family from invalid Int value " + raw.dump());
  }
  Interface record(std::move(name), *family, optionalText(value, "hardwareAddress"),
                   optionalText(value, "address"), optionalText(value, "netmask"),
                   requiredFlag(value, "running"), requiredFlag(value, "up"),
                   requiredFlag(value, "loopback"), requiredFlag(value, "multicastSupported"),
                   optionalText(value, "broadcastAddress"));
  record.id = *id;
  return record;
}

bool operator==(const Interface& a, const Interface& b) {
  return a.name_ == b.name_ && a.family_ == b.family_ && a.hardwareAddress_ == b.hardwareAddress_ &&
         a.address_ == b.address_ && a.netmask_ == b.netmask_ && a.running_ == b.running_ &&
         a.up_ == b.up_ && a.loopback_ == b.loopback_ &&
         a.multicastSupported_ == b.multicastSupported_;
}

std::optional<std::string> hardwareAddressOf(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  int rc = ::ioctl(fd, SIOCGIFHWADDR, &request);
  ::close(fd);
  if (rc != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER) return std::nullopt;
  return macText(reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data));
}

}  // namespace zyvra::network_kit
