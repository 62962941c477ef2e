#pragma once

// The public address and country for the connect flow: the lookup's answer, kept in the
// preference "ipInfo"; the kept one when both sources fail.

#include <QCoroTask>
#include <optional>

#include "network/ip_info/ip_info.hpp"

namespace appcore::network {

class IpInfoAPi {
 public:
  static IpInfoAPi& instance();
  // Origins of their own (tests); the shared instance reads the start-up settings.
  explicit IpInfoAPi(std::optional<ip_info::IpInfoOrigins> origins = std::nullopt)
      : origins_(std::move(origins)) {}

  // A found answer is stored (a trace answer reported as a fallback); without one the stored
  // answer, reported with "exist" or "null", and a toast when there is none.
  QCoro::Task<std::optional<ip_info::IpInfoEntity>> getIpInfoAsync();
  // The stored answer; a corrupt one is logged and counts as none.
  static std::optional<ip_info::IpInfoEntity> getLocalIpInfo();
  // NetUrl's origin and CA with CallSettings' trace origin.
  static ip_info::IpInfoOrigins startUpOrigins();

 private:
  std::optional<ip_info::IpInfoOrigins> origins_;
};

}  // namespace appcore::network
