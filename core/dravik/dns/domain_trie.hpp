#pragma once

#include <boost/asio/ip/address.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvonic::dns {

using IpAddr = boost::asio::ip::address;

// Labels of a domain, first label first; nullopt when the text is refused.
std::optional<std::vector<std::string_view>> split_domain(std::string_view domain);

// Domain names and wildcard patterns stored from the top-level label down.
class DomainTrie {
 public:
  DomainTrie();

  // Refused names are handed back unchanged as the error.
  std::expected<void, std::string> insert(std::string domain, IpAddr addr);
  std::optional<IpAddr> search(std::string_view name) const;

 private:
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
    std::optional<IpAddr> value;
  };
  void store(const std::vector<std::string_view>& labels, const IpAddr& addr);
  static std::optional<IpAddr> match(const Node& node, const std::vector<std::string_view>& rev,
                                     std::size_t at);

  std::unique_ptr<Node> root_;
};

}  // namespace tarvonic::dns
