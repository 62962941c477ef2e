#pragma once

// Endpoints by name turned into endpoints by address through the system resolver, names looked
// up in parallel; and the record of one DNS server's address.

#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "NetworkKit/endpoint.hpp"
#include "NetworkKit/ip_address.hpp"

namespace zyvra::network_kit {

// A name the system resolver did not resolve: its getaddrinfo status and the name.
class DNSResolutionError : public std::runtime_error {
 public:
  DNSResolutionError(int errorCode, std::string address);

  int errorCode() const { return errorCode_; }
  const std::string& address() const { return address_; }
  // gai_strerror's text for the status.
  std::string errorDescription() const;

 private:
  int errorCode_;
  std::string address_;
};

using DNSResolution = std::expected<Endpoint, DNSResolutionError>;

class DNSResolver {
 public:
  // One name to one address: getaddrinfo's first IPv4 address, else its last IPv6 one; the
  // getaddrinfo status on failure.
  using NameLookup =
      std::function<std::expected<IPAddress, int>(const std::string& name, Endpoint::Port port)>;

  // Element i is none for a none input, else the endpoint (an address host passes unchanged)
  // or the failure of its name. Blocks until every lookup has ended; a list without names
  // returns at once, with no lookup and no thread.
  static std::vector<std::optional<DNSResolution>> resolveSync(
      const std::vector<std::optional<Endpoint>>& endpoints);
  // The same with another lookup (tests count and script it).
  static std::vector<std::optional<DNSResolution>> resolveSync(
      const std::vector<std::optional<Endpoint>>& endpoints, const NameLookup& lookup);

  // The system resolver: AF_UNSPEC, datagram sockets over UDP, the port as the service.
  static std::expected<IPAddress, int> systemLookup(const std::string& name, Endpoint::Port port);
};

class DNSServer {
 public:
  explicit DNSServer(IPAddress address) : address_(std::move(address)) {}
  // IPv4 first, then IPv6; none for a name or any other text.
  static std::optional<DNSServer> fromText(std::string_view text);

  const IPAddress& address() const { return address_; }
  std::string stringRepresentation() const { return addressText(address_); }

  // By raw bytes: an interface plays no part, and the families never meet.
  friend bool operator==(const DNSServer& a, const DNSServer& b);

 private:
  IPAddress address_;
};

}  // namespace zyvra::network_kit
