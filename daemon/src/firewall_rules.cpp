#include "firewall_rules.hpp"

#include <vector>

namespace zyvra::daemon {
namespace {

struct Token {
  enum Kind { word, text, open, close, end } kind;
  std::string_view value;
  int line;
};

// The file as nft's scanner splits it, read as literally as possible: comments run from "#" to
// the end of the line, strings from one double quote to the next, with no escapes. Where nft
// reads more into a character (an escape, a single quote), this reading sees more structure,
// so the check can only be stricter than the load.
struct Scan {
  std::vector<Token> tokens;
  std::optional<std::string> problem;
};

// Blanks and ";" only end the word before them.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == ';';
}

// A "#" inside a word stays part of it: hiding less than nft hides is the safe side.
bool endsWord(char c) { return isBlank(c) || c == '{' || c == '}' || c == '"'; }

Scan scan(std::string_view rules) {
  Scan result;
  int line = 1;
  std::size_t i = 0;
  while (i < rules.size()) {
    const char c = rules[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (isBlank(c)) {
      ++i;
    } else if (c == '#') {
      while (i < rules.size() && rules[i] != '\n') ++i;
    } else if (c == '"') {
      const auto close = rules.find('"', i + 1);
      if (close == std::string_view::npos) {
        result.problem = "a string on line " + std::to_string(line) + " has no end";
        return result;
      }
      const auto body = rules.substr(i + 1, close - i - 1);
      result.tokens.push_back({Token::text, body, line});
      for (char b : body) line += b == '\n';
      i = close + 1;
    } else if (c == '{' || c == '}') {
      result.tokens.push_back({c == '{' ? Token::open : Token::close, rules.substr(i, 1), line});
      ++i;
    } else {
      const auto start = i;
      while (i < rules.size() && !endsWord(rules[i])) ++i;
      result.tokens.push_back({Token::word, rules.substr(start, i - start), line});
    }
  }
  result.tokens.push_back({Token::end, {}, line});
  return result;
}

std::string at(const Token& token) { return " on line " + std::to_string(token.line); }

}  // namespace

std::optional<std::string> firewallRulesProblem(std::string_view rules) {
  auto scanned = scan(rules);
  if (scanned.problem) return scanned.problem;
  const auto& tokens = scanned.tokens;

  for (const auto& token : tokens) {
    if (token.kind == Token::word && token.value == "include") {
      return "it includes another file" + at(token);
    }
  }

  const std::string expected =
      "table " + std::string(kFirewallFamily) + " " + std::string(kFirewallTable);
  std::size_t i = 0;
  while (tokens[i].kind != Token::end) {
    const bool ours = tokens[i].kind == Token::word && tokens[i].value == "table" &&
                      tokens[i + 1].kind == Token::word && tokens[i + 1].value == kFirewallFamily &&
                      tokens[i + 2].kind == Token::word && tokens[i + 2].value == kFirewallTable &&
                      tokens[i + 3].kind == Token::open;
    if (!ours) return "it holds more than blocks of " + expected + at(tokens[i]);
    const Token& opening = tokens[i + 3];
    i += 4;
    for (int depth = 1; depth > 0; ++i) {
      if (tokens[i].kind == Token::end)
        return "the block of " + expected + at(opening) + " has no end";
      if (tokens[i].kind == Token::open) ++depth;
      if (tokens[i].kind == Token::close) --depth;
    }
  }
  return std::nullopt;
}

}  // namespace zyvra::daemon
