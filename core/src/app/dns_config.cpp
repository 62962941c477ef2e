/*
 * Turns the values of the `dns` section into a DnsConfig. read_dns_config ties each key to a
 * reader and leaves the walk over the section to read_struct. The readers first take the value as
 * a string or a list of strings, then parse the text, and a text that does not parse becomes an
 * error at the element or value it came from. Hosts and the fake-ip filter end up in the same kind
 * of trie, but only the hosts' addresses carry meaning.
 */
#include "app/dns_config.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "app/toml_reader.hpp"

namespace tarvonic::app {

namespace {

// The detail is appended directly to these prefixes, so their spacing is part of the final text;
// this one ends in a colon without a space.
constexpr std::string_view kNameserverError = "dns nameserver deserialisation error :";
constexpr std::string_view kEnhancedModeError =
    "dns enhanced mode deserialisation error :provided string was not `normal` or `fake-ip`";
constexpr std::string_view kHostsError = "invalid dns hosts: ";
constexpr std::string_view kFakeIpRangeError = "invalid fake_ip_range: ";

constexpr std::string_view kNormal = "normal";
constexpr std::string_view kFakeIp = "fake-ip";
constexpr std::string_view kLocalhost = "localhost";

// The built-in localhost entry; also the placeholder of filter names, whose address nobody reads.
const dns::IpAddr kLoopback = boost::asio::ip::address_v4::loopback();

// An array of strings, each with the value it came from for the error position.
Read<std::vector<std::pair<std::string, TomlValue>>> read_string_entries(const TomlValue& value) {
  auto strings = read_seq<read_string>(value);
  if (!strings) return std::unexpected(std::move(strings.error()));
  // Relies on read_seq having succeeded, which takes an array; the strings keep its order, so
  // index i names the same element in both.
  const auto& array = *value.node().as_array();
  std::vector<std::pair<std::string, TomlValue>> out;
  out.reserve(strings->size());
  for (std::size_t i = 0; i < strings->size(); ++i) {
    out.emplace_back(std::move((*strings)[i]), value.element(i, *array.get(i)));
  }
  return out;
}

// The whole text as a dotted-decimal IPv4 address or an IPv6 address without brackets or zone.
std::optional<dns::IpAddr> parse_host_address(const std::string& text) {
  boost::system::error_code ec;
  auto v4 = boost::asio::ip::make_address_v4(text, ec);
  if (!ec) return dns::IpAddr(v4);
  // make_address_v6 accepts a zone, as in "fe80::1%eth0", so such text has to be refused before it
  // is parsed.
  if (text.find('%') != std::string::npos) return std::nullopt;
  auto v6 = boost::asio::ip::make_address_v6(text, ec);
  if (!ec) return dns::IpAddr(v6);
  return std::nullopt;
}

// "name,address": exactly one comma, nothing trimmed.
std::optional<std::pair<std::string, dns::IpAddr>> parse_hosts_entry(std::string_view entry) {
  auto comma = entry.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  if (entry.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
  auto addr = parse_host_address(std::string(entry.substr(comma + 1)));
  if (!addr) return std::nullopt;
  return std::pair(std::string(entry.substr(0, comma)), *addr);
}

}  // namespace

Read<std::vector<dns::NameServer>> deserialize_nameservers(const TomlValue& value,
                                                           const dns::HostLookup& lookup) {
  auto entries = read_string_entries(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<dns::NameServer> out;
  out.reserve(entries->size());
  // The first entry that does not parse ends the read, with the error placed at that entry and not
  // at the whole array. An empty array gives an empty list.
  for (const auto& [text, at] : *entries) {
    auto server = dns::parse_nameserver(text, lookup);
    if (!server)
      return std::unexpected(at.error(std::string(kNameserverError) + server.error().text()));
    out.push_back(std::move(*server));
  }
  return out;
}

Read<EnhancedMode> deserialize_enhanced_mode(const TomlValue& value) {
  auto text = read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  // The match is exact, so "Normal" or "fake_ip" is an error.
  if (*text == kNormal) return EnhancedMode::Normal;
  if (*text == kFakeIp) return EnhancedMode::FakeIp;
  return std::unexpected(value.error(std::string(kEnhancedModeError)));
}

Read<std::shared_ptr<const dns::DomainTrie>> deserialize_hosts(const TomlValue& value) {
  auto entries = read_string_entries(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto trie = std::make_shared<dns::DomainTrie>();
  (void)trie->insert(std::string(kLocalhost), kLoopback);
  for (const auto& [text, at] : *entries) {
    auto entry = parse_hosts_entry(text);
    // A malformed entry or address fails the whole read, unlike a refused name below.
    if (!entry) return std::unexpected(at.error(std::string(kHostsError) + text));
    // A name the trie refuses is dropped, as the file format has always allowed.
    (void)trie->insert(std::move(entry->first), entry->second);
  }
  return trie;
}

Read<net::Ipv4Net> deserialize_fake_ip_range(const TomlValue& value) {
  auto text = read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto net = net::parse_ipv4_net(*text);
  if (!net) return std::unexpected(value.error(std::string(kFakeIpRangeError) + *text));
  return *net;
}

Read<std::shared_ptr<const dns::DomainTrie>> deserialize_fake_ip_filter(const TomlValue& value) {
  // No single name can fail after this, so the names are read without their positions.
  auto names = read_seq<read_string>(value);
  if (!names) return std::unexpected(std::move(names.error()));
  auto trie = std::make_shared<dns::DomainTrie>();
  for (auto& name : *names) (void)trie->insert(std::move(name), kLoopback);
  return trie;
}

Read<DnsConfig> read_dns_config(const TomlValue& value) {
  static constexpr RecordShape kShape{.name = "Config", .positional_min = 3};
  // The order is part of the format, since the section may also be an array of values; the three
  // required fields come first, matching positional_min. The lambda for nameserver is there
  // because a default argument is not part of a function's type, so the reader alone would still
  // need its lookup.
  static constexpr std::array<Field<DnsConfig>, 7> kFields{
      field<&DnsConfig::enable, read_bool>("enable", true),
      field<&DnsConfig::listen, read_string>("listen", true),
      field<&DnsConfig::nameserver, [](const TomlValue& v) { return deserialize_nameservers(v); }>(
          "nameserver", true),
      field<&DnsConfig::enhanced_mode, deserialize_enhanced_mode>("enhanced_mode"),
      field<&DnsConfig::hosts, deserialize_hosts>("hosts"),
      field<&DnsConfig::fake_ip_range, deserialize_fake_ip_range>("fake_ip_range"),
      field<&DnsConfig::fake_ip_filter, deserialize_fake_ip_filter>("fake_ip_filter"),
  };
  return read_struct(value, kShape, kFields);
}

}  // namespace tarvonic::app
