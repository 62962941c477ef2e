#pragma once

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dravik/dns/message.hpp"

namespace tarvonic::app::dns {

inline constexpr std::uint32_t kHostsTtl = 86400;

// The names of a hosts file with their A and AAAA records in file order; names compare without
// regard to ASCII case.
class HostsTable {
 public:
  struct Entry {
    std::vector<tarvonic::dns::Record> a;
    std::vector<tarvonic::dns::Record> aaaa;
  };

  // An unreadable file gives an empty table.
  static HostsTable read_file(const std::filesystem::path& path);
  static HostsTable parse(std::string_view text);

  const Entry* find(const tarvonic::dns::Name& name) const;
  // The IPv4 addresses of `host` in file order, or its IPv6 addresses when it has none, as the
  // resolver answers; empty for a name the file does not list.
  std::vector<boost::asio::ip::address> addresses(std::string_view host) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tarvonic::app::dns
