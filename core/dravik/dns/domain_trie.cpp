#include "dravik/dns/domain_trie.hpp"

#include <algorithm>

namespace tarvonic::dns {

namespace {
constexpr std::string_view kSuffixWildcard;  // the empty label
constexpr std::string_view kOneLabelWildcard = "*";
constexpr std::string_view kPlusLabel = "+";
}  // namespace

std::optional<std::vector<std::string_view>> split_domain(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') return std::nullopt;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = domain.find('.', start);
    labels.push_back(
        domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() == 1) {
    if (labels[0].empty()) return std::nullopt;
    return labels;
  }
  // Label 0 may be empty: ".example.com" gives "", "example", "com", which insert stores as a
  // suffix pattern and search refuses. "a..com" is refused here.
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return std::nullopt;
  }
  return labels;
}

DomainTrie::DomainTrie() : root_(std::make_unique<Node>()) {}

void DomainTrie::store(const std::vector<std::string_view>& labels, const IpAddr& addr) {
  Node* node = root_.get();
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    auto& child = node->children[std::string(*it)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  node->value = addr;
}

std::expected<void, std::string> DomainTrie::insert(std::string domain, IpAddr addr) {
  auto labels = split_domain(domain);
  if (!labels) return std::unexpected(std::move(domain));
  // "+.example.com" is stored twice: as example.com itself and as the suffix pattern for names
  // below it.
  if ((*labels)[0] == kPlusLabel) {
    std::vector<std::string_view> rest(labels->begin() + 1, labels->end());
    store(rest, addr);
    (*labels)[0] = kSuffixWildcard;
  }
  store(*labels, addr);
  return {};
}

std::optional<IpAddr> DomainTrie::match(const Node& node, const std::vector<std::string_view>& rev,
                                        std::size_t at) {
  // A node may exist only as a step to longer names; its value is then empty and the caller tries
  // its next choice.
  if (at == rev.size()) return node.value;
  auto find = [&](std::string_view label) -> const Node* {
    auto it = node.children.find(std::string(label));
    return it == node.children.end() ? nullptr : it->second.get();
  };
  // Exact goes before "*", and "*" before the suffix. With a.b.com and .com stored, x.b.com
  // follows com and b, finds no x, falls back to com and takes the suffix there.
  if (const Node* exact = find(rev[at])) {
    if (auto v = match(*exact, rev, at + 1)) return v;
  }
  if (const Node* any = find(kOneLabelWildcard)) {
    if (auto v = match(*any, rev, at + 1)) return v;
  }
  // At least one label is left here, so a suffix pattern doesn't match its own bare name.
  if (const Node* suffix = find(kSuffixWildcard); suffix && suffix->value) return suffix->value;
  return std::nullopt;
}

std::optional<IpAddr> DomainTrie::search(std::string_view name) const {
  auto labels = split_domain(name);
  if (!labels || (*labels)[0].empty()) return std::nullopt;
  std::reverse(labels->begin(), labels->end());
  return match(*root_, *labels, 0);
}

}  // namespace tarvonic::dns
