#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.hpp"

struct MMDB_s;

namespace tarvonic::router {

inline constexpr std::string_view kGeoIpFileName = "GeoIP2-Country.mmdb";

// A GeoIP2 country database in the MaxMind DB format, mapped read-only. Lookups only read the
// mapping, so any number of tasks may share one database; the mapping goes with the last holder.
class GeoIpDatabase {
 public:
  // The error text is the reader's own.
  static Result<std::shared_ptr<const GeoIpDatabase>> open(const std::filesystem::path& path);
  ~GeoIpDatabase();
  GeoIpDatabase(const GeoIpDatabase&) = delete;
  GeoIpDatabase& operator=(const GeoIpDatabase&) = delete;

  // The record's country iso_code for `ip`; nothing when the address has no record, the record
  // has no country code, or it cannot be read.
  std::optional<std::string_view> country_code(const boost::asio::ip::address& ip) const;

  std::uint16_t binary_format_major_version() const;
  std::uint16_t binary_format_minor_version() const;
  std::uint64_t build_epoch() const;

 private:
  GeoIpDatabase();
  std::unique_ptr<MMDB_s> mmdb_;
};

}  // namespace tarvonic::router
