/*
 * Turns hosts-file text into a table from name to address records, collecting repeated names in
 * one entry. Insertion and lookup both use folded_key and must go on sharing it, or names would no
 * longer be found. Parsing reports no errors: it skips what it cannot read and goes on.
 */
#include "app/dns/hosts.hpp"

#include <boost/asio/ip/address.hpp>
#include <fstream>
#include <sstream>

namespace tarvonic::app::dns {

namespace asio = boost::asio;
using tarvonic::dns::Name;
using tarvonic::dns::Record;

HostsTable HostsTable::read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream buf;
  buf << in.rdbuf();
  return parse(buf.str());
}

HostsTable HostsTable::parse(std::string_view text) {
  HostsTable table;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // Cutting at '#' before splitting handles whole-line and trailing comments alike.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string ip_text;
    if (!(fields >> ip_text)) continue;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(ip_text, ec);
    // A bad address drops the whole line, while a bad host name below drops only itself.
    if (ec) continue;
    std::string host;
    while (fields >> host) {
      auto name = Name::from_text(host);
      if (!name || name->is_root()) continue;
      Entry& entry = table.entries_[name->folded_key()];
      if (ip.is_v4()) {
        entry.a.push_back(Record::a(*name, kHostsTtl, ip.to_v4()));
      } else {
        entry.aaaa.push_back(Record::aaaa(*name, kHostsTtl, ip.to_v6()));
      }
    }
  }
  return table;
}

const HostsTable::Entry* HostsTable::find(const Name& name) const {
  auto it = entries_.find(name.folded_key());
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<asio::ip::address> HostsTable::addresses(std::string_view host) const {
  std::vector<asio::ip::address> out;
  auto name = Name::from_text(host);
  if (!name) return out;
  const Entry* entry = find(*name);
  if (entry == nullptr) return out;
  // Dereferencing holds because parse puts only A records into a and only AAAA records into aaaa.
  for (const Record& r : entry->a) out.emplace_back(*r.a_addr());
  if (out.empty()) {
    for (const Record& r : entry->aaaa) out.emplace_back(*r.aaaa_addr());
  }
  return out;
}

}  // namespace tarvonic::app::dns
