#include "NetworkKit/endpoint.hpp"

#include <algorithm>
#include <charconv>

#include "NetworkKit/decoding_error.hpp"

namespace zyvra::network_kit {

namespace {

// The characters a URL's host may hold.
bool isURLHostCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<Endpoint::Port> portFromText(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<Endpoint::Port>(value);
}

Endpoint::Host hostFromText(std::string_view text) {
  if (auto v4 = IPv4Address::fromText(text)) return *v4;
  if (auto v6 = IPv6Address::fromText(text)) return *v6;
  return std::string(text);
}

std::optional<Endpoint> Endpoint::fromText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view host;
  std::string_view port;
  if (text.front() == '[') {
    auto close = text.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto number = portFromText(port);
  if (!number) return std::nullopt;
  if (!std::all_of(host.begin(), host.end(), isURLHostCharacter)) return std::nullopt;
  return Endpoint(hostFromText(host), *number);
}

bool Endpoint::hasHostAsIPAddress() const { return !std::holds_alternative<std::string>(host_); }

std::optional<std::string> Endpoint::hostname() const {
  if (auto* name = std::get_if<std::string>(&host_)) return *name;
  return std::nullopt;
}

std::string Endpoint::stringRepresentation() const {
  std::string port = std::to_string(port_);
  if (auto* v6 = std::get_if<IPv6Address>(&host_)) return "[" + v6->text() + "]:" + port;
  if (auto* v4 = std::get_if<IPv4Address>(&host_)) return v4->text() + ":" + port;
  return std::get<std::string>(host_) + ":" + port;
}

Endpoint Endpoint::decode(const nlohmann::json& value) {
  if (!value.is_string()) {
    throw DecodingError(DecodingError::Kind::typeMismatch, "Expected to decode String");
  }
  auto endpoint = fromText(value.get<std::string>());
  if (!endpoint) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "Invalid Endpoint representation");
  }
  return *endpoint;
}

}  // namespace zyvra::network_kit

std::size_t std::hash<zyvra::network_kit::Endpoint>::operator()(
    const zyvra::network_kit::Endpoint& endpoint) const noexcept {
  using namespace zyvra::network_kit;
  // The host's kind and value, then the port.
  std::size_t seed = endpoint.host().index();
  auto mix = [&seed](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  std::visit(
      [&](const auto& host) {
        using T = std::decay_t<decltype(host)>;
        if constexpr (std::is_same_v<T, std::string>) {
          mix(std::hash<std::string>{}(host));
        } else {
          auto bytes = host.rawValue();
          mix(std::hash<std::string_view>{}(
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
          mix(std::hash<std::optional<std::string>>{}(host.interfaceName()));
        }
      },
      endpoint.host());
  mix(endpoint.port());
  return seed;
}
