#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <optional>
#include <string>

namespace tarvonic::fakeip {

using Ipv4Addr = boost::asio::ip::address_v4;

// Pairs of fake address and name. No operation reports a failure: a store hides its own.
class FakeIpStore {
 public:
  virtual ~FakeIpStore() = default;
  virtual std::optional<Ipv4Addr> get_by_host(std::string host) = 0;
  // As `get_by_host`, callable on several threads at once while no other call runs. A store that
  // cannot finds nothing here, and the caller asks `get_by_host` alone.
  virtual std::optional<Ipv4Addr> get_by_host_shared(const std::string& host) {
    (void)host;
    return std::nullopt;
  }
  virtual void put_by_host(std::string host, Ipv4Addr ip) = 0;
  virtual std::optional<std::string> get_by_ip(Ipv4Addr ip) = 0;
  virtual void put_by_ip(Ipv4Addr ip, std::string host) = 0;
  // Removes the pair of `ip`.
  virtual void del_by_ip(Ipv4Addr ip) = 0;
  virtual bool exist(Ipv4Addr ip) = 0;
};

}  // namespace tarvonic::fakeip
