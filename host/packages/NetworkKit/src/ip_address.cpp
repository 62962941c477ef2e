#include "NetworkKit/ip_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "NetworkKit/decoding_error.hpp"

namespace zyvra::network_kit {

namespace {

struct SplitText {
  std::string address;
  std::optional<std::string> interfaceName;
};

// An interface name as the kernel would take it: what if_nametoindex could be asked.
bool isInterfaceName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '%' || c == '\0' || static_cast<unsigned char>(c) <= ' ';
  });
}

std::optional<SplitText> splitInterface(std::string_view text) {
  auto percent = text.find('%');
  if (percent == std::string_view::npos) return SplitText{std::string(text), std::nullopt};
  auto name = text.substr(percent + 1);
  if (!isInterfaceName(name)) return std::nullopt;
  return SplitText{std::string(text.substr(0, percent)), std::string(name)};
}

template <class Address>
Address decodeText(const nlohmann::json& value, const char* description) {
  if (!value.is_string()) {
    throw DecodingError(DecodingError::Kind::typeMismatch, "Expected to decode String");
  }
  auto address = Address::fromText(value.get<std::string>());
  if (!address) throw DecodingError(DecodingError::Kind::dataCorrupted, description);
  return *address;
}

std::string withInterface(std::string text, const std::optional<std::string>& interfaceName) {
  if (interfaceName) text += "%" + *interfaceName;
  return text;
}

}  // namespace

std::optional<IPv4Address> IPv4Address::fromText(std::string_view text) {
  auto split = splitInterface(text);
  if (!split) return std::nullopt;
  in_addr address{};
  if (::inet_pton(AF_INET, split->address.c_str(), &address) != 1) return std::nullopt;
  IPv4Address result = fromInAddr(address);
  result.interfaceName_ = std::move(split->interfaceName);
  return result;
}

std::optional<IPv4Address> IPv4Address::fromBytes(std::span<const std::uint8_t> bytes,
                                                  std::optional<std::string> interfaceName) {
  if (bytes.size() != kLength) return std::nullopt;
  if (interfaceName && !isInterfaceName(*interfaceName)) return std::nullopt;
  IPv4Address result;
  std::copy(bytes.begin(), bytes.end(), result.bytes_.begin());
  result.interfaceName_ = std::move(interfaceName);
  return result;
}

std::optional<IPv4Address> IPv4Address::fromAddrInfo(const addrinfo& entry) {
  if (entry.ai_family != AF_INET || entry.ai_addr == nullptr ||
      entry.ai_addrlen < sizeof(sockaddr_in)) {
    return std::nullopt;
  }
  return fromInAddr(reinterpret_cast<const sockaddr_in*>(entry.ai_addr)->sin_addr);
}

IPv4Address IPv4Address::fromInAddr(const in_addr& address) {
  IPv4Address result;
  std::memcpy(result.bytes_.data(), &address, kLength);
  return result;
}

in_addr IPv4Address::inAddr() const {
  in_addr address{};
  std::memcpy(&address, bytes_.data(), kLength);
  return address;
}

std::string IPv4Address::text() const {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address = inAddr();
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return withInterface(text, interfaceName_);
}

bool IPv4Address::isLoopback() const { return bytes_[0] == 127; }
bool IPv4Address::isLinkLocal() const { return bytes_[0] == 169 && bytes_[1] == 254; }
bool IPv4Address::isMulticast() const { return (bytes_[0] & 0xF0) == 0xE0; }
bool IPv4Address::isLocalAddress() const { return isLoopback() || isLinkLocal() || isMulticast(); }

nlohmann::json IPv4Address::encode() const { return text(); }

IPv4Address IPv4Address::decode(const nlohmann::json& value) {
  return decodeText<IPv4Address>(value, "Invalid IPv4 representation");
}

std::optional<IPv6Address> IPv6Address::fromText(std::string_view text) {
  auto split = splitInterface(text);
  if (!split) return std::nullopt;
  in6_addr address{};
  if (::inet_pton(AF_INET6, split->address.c_str(), &address) != 1) return std::nullopt;
  return fromIn6Addr(address, std::move(split->interfaceName));
}

std::optional<IPv6Address> IPv6Address::fromBytes(std::span<const std::uint8_t> bytes,
                                                  std::optional<std::string> interfaceName) {
  if (bytes.size() != kLength) return std::nullopt;
  if (interfaceName && !isInterfaceName(*interfaceName)) return std::nullopt;
  IPv6Address result;
  std::copy(bytes.begin(), bytes.end(), result.bytes_.begin());
  result.interfaceName_ = std::move(interfaceName);
  return result;
}

std::optional<IPv6Address> IPv6Address::fromAddrInfo(const addrinfo& entry) {
  if (entry.ai_family != AF_INET6 || entry.ai_addr == nullptr ||
      entry.ai_addrlen < sizeof(sockaddr_in6)) {
    return std::nullopt;
  }
  return fromIn6Addr(reinterpret_cast<const sockaddr_in6*>(entry.ai_addr)->sin6_addr);
}

IPv6Address IPv6Address::fromIn6Addr(const in6_addr& address,
                                     std::optional<std::string> interfaceName) {
  IPv6Address result;
  std::memcpy(result.bytes_.data(), &address, kLength);
  result.interfaceName_ = std::move(interfaceName);
  return result;
}

in6_addr IPv6Address::in6Addr() const {
  in6_addr address{};
  std::memcpy(&address, bytes_.data(), kLength);
  return address;
}

std::string IPv6Address::text() const {
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr address = in6Addr();
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  return withInterface(text, interfaceName_);
}

bool IPv6Address::isLoopback() const {
  return std::all_of(bytes_.begin(), bytes_.end() - 1, [](auto b) { return b == 0; }) &&
         bytes_[15] == 1;
}
bool IPv6Address::isLinkLocal() const { return bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80; }
bool IPv6Address::isUniqueLocal() const { return (bytes_[0] & 0xFE) == 0xFC; }
bool IPv6Address::isMulticast() const { return bytes_[0] == 0xFF; }
bool IPv6Address::isLocalAddress() const {
  return isLoopback() || isLinkLocal() || isUniqueLocal() || isMulticast();
}

nlohmann::json IPv6Address::encode() const { return text(); }

IPv6Address IPv6Address::decode(const nlohmann::json& value) {
  return decodeText<IPv6Address>(value, "Invalid IPv6 representation");
}

std::span<const std::uint8_t> rawValue(const IPAddress& address) {
  return std::visit([](const auto& a) { return a.rawValue(); }, address);
}

std::string addressText(const IPAddress& address) {
  return std::visit([](const auto& a) { return a.text(); }, address);
}

std::optional<IPAddress> ipAddressFromText(std::string_view text) {
  if (auto v4 = IPv4Address::fromText(text)) return IPAddress(*v4);
  if (auto v6 = IPv6Address::fromText(text)) return IPAddress(*v6);
  return std::nullopt;
}

std::optional<IPAddress> ipAddressFromBytes(std::span<const std::uint8_t> bytes) {
  if (auto v4 = IPv4Address::fromBytes(bytes)) return IPAddress(*v4);
  if (auto v6 = IPv6Address::fromBytes(bytes)) return IPAddress(*v6);
  return std::nullopt;
}

}  // namespace zyvra::network_kit
