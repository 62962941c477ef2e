/*
 * Looks up country codes in a MaxMind database through libmaxminddb. open maps the file and hands
 * out a shared read-only object; country_code packs an address into a sockaddr, finds its record
 * and reads the code from it. A non-null mmdb_ marks a database that the destructor has to close.
 */
#include "router/geoip.hpp"

#include <fmt/format.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarvonic::router {

namespace {

std::string open_error_text(int status, int saved_errno) {
  std::string text = MMDB_strerror(status);
  // Only these two statuses come from system calls, so only they get the errno text added.
  if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && saved_errno != 0) {
    text += fmt::format(": {}", std::strerror(saved_errno));
  }
  return text;
}

}  // namespace

GeoIpDatabase::GeoIpDatabase() : mmdb_(std::make_unique<MMDB_s>()) {}

GeoIpDatabase::~GeoIpDatabase() {
  if (mmdb_) MMDB_close(mmdb_.get());
}

Result<std::shared_ptr<const GeoIpDatabase>> GeoIpDatabase::open(
    const std::filesystem::path& path) {
  std::shared_ptr<GeoIpDatabase> db(new GeoIpDatabase());
  // Cleared first so that an errno left by earlier code is not reported as the cause of this
  // failure.
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db->mmdb_.get());
  if (status != MMDB_SUCCESS) {
    // Read before anything else runs, since later calls may overwrite errno.
    const int saved_errno = errno;
    // A failed open has released what it took; the destructor must not close it again.
    db->mmdb_.reset();
    return fail(ErrorKind::Other, open_error_text(status, saved_errno));
  }
  return std::shared_ptr<const GeoIpDatabase>(std::move(db));
}

std::optional<std::string_view> GeoIpDatabase::country_code(
    const boost::asio::ip::address& ip) const {
  sockaddr_storage storage{};
  if (ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    auto bytes = ip.to_v4().to_bytes();
    // to_bytes is already in network order, as sin_addr needs, so no byte swap follows.
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    auto bytes = ip.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s found =
      MMDB_lookup_sockaddr(mmdb_.get(), reinterpret_cast<const sockaddr*>(&storage), &mmdb_error);
  // An address without a record is not an error to the library; found_entry tells the two apart,
  // and both give nothing here.
  if (mmdb_error != MMDB_SUCCESS || !found.found_entry) return std::nullopt;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&found.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) {
    return std::nullopt;
  }
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The string in the mapping has no terminating null, so the size must go with it. The view
  // points into the mapping and is valid only while the database lives.
  return std::string_view(data.utf8_string, data.data_size);
}

std::uint16_t GeoIpDatabase::binary_format_major_version() const {
  return mmdb_->metadata.binary_format_major_version;
}

std::uint16_t GeoIpDatabase::binary_format_minor_version() const {
  return mmdb_->metadata.binary_format_minor_version;
}

std::uint64_t GeoIpDatabase::build_epoch() const { return mmdb_->metadata.build_epoch; }

}  // namespace tarvonic::router
