#include "dravik/fakeip/memory_store.hpp"

#include <charconv>

namespace tarvonic::fakeip {

namespace {
std::optional<std::uint32_t> parse_number(const std::string& text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}
}  // namespace

// `get` is the map's lookup that refreshes recency.
template <class Name, class Get>
std::optional<Ipv4Addr> MemoryStore::address_of(const Name& name, Get get) {
  const std::string* value = get(name);
  if (value == nullptr) return std::nullopt;
  auto number = parse_number(*value);
  if (!number) return std::nullopt;
  // Touch the other entry too, so both halves of a pair in use stay recent.
  get(ip_key(*number));
  return Ipv4Addr(*number);
}

std::optional<Ipv4Addr> MemoryStore::get_by_host(std::string host) {
  return address_of(host_key(std::move(host)), [this](const Key& k) { return map_.get(k); });
}

std::optional<Ipv4Addr> MemoryStore::get_by_host_shared(const std::string& host) {
  return address_of(KeyView{false, host}, [this](const auto& k) { return map_.get_shared(k); });
}

void MemoryStore::put_by_host(std::string host, Ipv4Addr ip) {
  map_.insert(host_key(std::move(host)), std::to_string(ip.to_uint()));
}

std::optional<std::string> MemoryStore::get_by_ip(Ipv4Addr ip) {
  const std::string* host = map_.get(ip_key(ip.to_uint()));
  if (host == nullptr) return std::nullopt;
  std::string out = *host;
  map_.get(host_key(out));
  return out;
}

void MemoryStore::put_by_ip(Ipv4Addr ip, std::string host) {
  map_.insert(ip_key(ip.to_uint()), std::move(host));
}

void MemoryStore::del_by_ip(Ipv4Addr ip) {
  Key key = ip_key(ip.to_uint());
  // The name's entry goes only while it still names this address: a name paired afresh
  // elsewhere keeps its new pair.
  if (const std::string* host = map_.peek(key)) {
    Key name = host_key(*host);
    const std::string* number = map_.peek(name);
    if (number != nullptr && *number == key.text) map_.remove(name);
  }
  map_.remove(key);
}

bool MemoryStore::exist(Ipv4Addr ip) { return map_.peek(ip_key(ip.to_uint())) != nullptr; }

}  // namespace tarvonic::fakeip
