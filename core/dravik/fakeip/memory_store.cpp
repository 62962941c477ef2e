#include "dravik/fakeip/memory_store.hpp"

#include <charconv>

namespace tarvonic::fakeip {

namespace {
std::string number_text(Ipv4Addr ip) { return std::to_string(ip.to_uint()); }

std::optional<std::uint32_t> parse_number(const std::string& text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<Ipv4Addr> MemoryStore::get_by_host(std::string host) {
  const std::string* value = map_.get(host);
  if (value == nullptr) return std::nullopt;
  auto number = parse_number(*value);
  if (!number) return std::nullopt;
  // Touch the other entry too, so both halves of a pair in use stay recent.
  map_.get(std::to_string(*number));
  return Ipv4Addr(*number);
}

void MemoryStore::put_by_host(std::string host, Ipv4Addr ip) {
  map_.insert(std::move(host), number_text(ip));
}

std::optional<std::string> MemoryStore::get_by_ip(Ipv4Addr ip) {
  const std::string* host = map_.get(number_text(ip));
  if (host == nullptr) return std::nullopt;
  std::string out = *host;
  map_.get(out);
  return out;
}

void MemoryStore::put_by_ip(Ipv4Addr ip, std::string host) {
  map_.insert(number_text(ip), std::move(host));
}

void MemoryStore::del_by_ip(Ipv4Addr ip) {
  std::string key = number_text(ip);
  if (const std::string* host = map_.peek(key)) map_.remove(std::string(*host));
  map_.remove(key);
}

bool MemoryStore::exist(Ipv4Addr ip) { return map_.peek(number_text(ip)) != nullptr; }

}  // namespace tarvonic::fakeip
