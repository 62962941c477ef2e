#include "NetworkKit/ip_address_range.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "NetworkKit/decoding_error.hpp"

namespace zyvra::network_kit {

namespace {

// An optional sign, then decimal digits, from 0 to 255; "-" only before zero.
std::optional<unsigned> prefixFromText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so value never goes above 2559 and cannot overflow, however long
    // the text is. "999" stops at its third digit.
    if (value > 255) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::vector<std::uint8_t> maskBytes(std::size_t length, unsigned prefix) {
  std::vector<std::uint8_t> mask(length, 0);
  // Sets bits from the most significant end: prefix 20 over 4 bytes gives ff ff f0 00. The prefix
  // must not exceed length * 8, or the write leaves the vector.
  for (std::size_t bit = 0; bit < prefix; ++bit) mask[bit / 8] |= 0x80 >> (bit % 8);
  return mask;
}

}  // namespace

std::optional<IPAddressRange> IPAddressRange::fromText(std::string_view text) {
  auto slash = text.rfind('/');
  // Without a slash, slash is npos and substr takes the whole text.
  auto address = ipAddressFromText(text.substr(0, slash));
  if (!address) return std::nullopt;
  unsigned maximum = isIPv4(*address) ? 32 : 128;
  if (slash == std::string_view::npos) return IPAddressRange(*address, maximum);
  auto prefix = prefixFromText(text.substr(slash + 1));
  if (!prefix) return std::nullopt;
  return IPAddressRange(*address, static_cast<std::uint8_t>(std::min(*prefix, maximum)));
}

std::string IPAddressRange::stringRepresentation() const {
  return addressText(address_) + "/" + std::to_string(prefixLength_);
}

IPAddress IPAddressRange::subnetMask() const {
  return *ipAddressFromBytes(maskBytes(rawValue(address_).size(), prefixLength_));
}

IPAddress IPAddressRange::maskedAddress() const {
  auto bytes = rawValue(address_);
  auto mask = maskBytes(bytes.size(), prefixLength_);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] &= bytes[i];
  return *ipAddressFromBytes(mask);
}

bool IPAddressRange::contains(const IPAddress& address) const {
  // An IPv4 address is never in an IPv6 range, nor the reverse, even with prefix 0.
  if (isIPv4(address) != isIPv4(address_)) return false;
  auto bytes = rawValue(address);
  auto network = rawValue(maskedAddress());
  auto mask = maskBytes(rawValue(address_).size(), prefixLength_);
  if (bytes.size() != mask.size()) return false;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if ((bytes[i] & mask[i]) != network[i]) return false;
  }
  return true;
}

bool IPAddressRange::contains(std::string_view text) const {
  auto address = ipAddressFromText(text);
  return address && contains(*address);
}

IPAddressRange IPAddressRange::decode(const nlohmann::json& value) {
  if (!value.is_string()) {
    throw DecodingError(DecodingError::Kind::typeMismatch, "Expected to decode String");
  }
  auto range = fromText(value.get<std::string>());
  if (!range) {
    throw DecodingError(DecodingError::Kind::dataCorrupted,
                        "Invalid IPAddressRange representation");
  }
  return *range;
}

bool operator==(const IPAddressRange& a, const IPAddressRange& b) {
  auto x = rawValue(a.address_);
  auto y = rawValue(b.address_);
  // The four-iterator form compares the lengths too, so addresses of different families are
  // unequal and nothing is read past the shorter one.
  return a.prefixLength_ == b.prefixLength_ && std::equal(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace zyvra::network_kit

std::size_t std::hash<zyvra::network_kit::IPAddressRange>::operator()(
    const zyvra::network_kit::IPAddressRange& range) const noexcept {
  auto bytes = zyvra::network_kit::rawValue(range.address());
  // Built from the same raw address bytes and prefix that operator== compares, so equal ranges
  // hash alike. A field added to one must be added to the other.
  std::string key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  key.push_back(static_cast<char>(range.networkPrefixLength()));
  return std::hash<std::string>{}(key);
}
