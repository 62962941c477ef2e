/*
 * Turns a rule line's option strings into the typed fields of a rule record. The builder walks the
 * options once and fills each field at most once, passing outbound text through a strict IPv4
 * parser, so text that does not parse leaves the field empty and a later option can still fill it.
 */
#include "router/rule_entry.hpp"

#include <boost/system/error_code.hpp>
#include <string_view>

namespace tarvonic::router {

namespace {

constexpr std::string_view kSourceOption = "source=";
constexpr std::string_view kOutboundOption = "outbound=";
constexpr std::size_t kMaxIpv4Text = 15;

// Four decimal numbers 0-255 without leading zeros, nothing around them.
std::optional<boost::asio::ip::address_v4> parse_strict_ipv4(std::string_view text) {
  if (text.size() > kMaxIpv4Text) return std::nullopt;
  boost::asio::ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    // A long digit run may wrap value, which is well defined for unsigned, and the length test
    // still rejects it. "0" passes, while "010" fails for its leading zero.
    if (len == 0 || len > 3 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return boost::asio::ip::address_v4(bytes);
}

}  // namespace

RuleEntry RuleEntry::make(std::string target, std::unique_ptr<const Rule> rule,
                          const std::vector<std::string>& options) {
  RuleEntry entry;
  entry.target = std::move(target);
  entry.rule = std::move(rule);
  for (const std::string& option : options) {
    // An empty name from "source=" also counts as set, so later source options are ignored.
    if (!entry.source_name && option.starts_with(kSourceOption)) {
      entry.source_name = option.substr(kSourceOption.size());
    }
    if (!entry.outbound_ip && option.starts_with(kOutboundOption)) {
      entry.outbound_ip =
          parse_strict_ipv4(std::string_view(option).substr(kOutboundOption.size()));
    }
  }
  return entry;
}

}  // namespace tarvonic::router
