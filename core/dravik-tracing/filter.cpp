/*
 * Reads filter text into one optional default level and a list of target prefixes, then answers
 * from these whether an event passes. Levels compare by their enum order, with Trace lowest, so a
 * threshold admits its own level and those above it. The log pipeline stores the result of
 * max_level as a cheap first test and asks enabled only about events that get past it.
 */
#include "dravik-tracing/filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tarvonic::tracing {

namespace {

constexpr std::array<std::pair<std::string_view, Level>, 5> kLevelWords = {{
    {"trace", Level::Trace},
    {"debug", Level::Debug},
    {"info", Level::Info},
    {"warn", Level::Warn},
    {"error", Level::Error},
}};

std::optional<Level> parse_level(std::string_view word) {
  for (const auto& [name, level] : kLevelWords) {
    if (name.size() == word.size() &&
        std::equal(name.begin(), name.end(), word.begin(), [](char a, char b) {
          // Only the input is lowered, so the words in the table must stay lower case.
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // The bound includes the end so that the last piece ends the loop: with "warn,a=info" (11
  // characters) start goes 0, 5, 12. Empty text gives one empty piece, which is skipped.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view directive = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;

    std::size_t eq = directive.find('=');
    std::string_view level_word =
        eq == std::string_view::npos ? directive : directive.substr(eq + 1);
    std::optional<Level> level = parse_level(trim(level_word));
    // One bad directive fails the whole text, such as "=info" or "a=b=info", where the level word
    // would be "b=info".
    if (!level || (eq != std::string_view::npos && trim(directive.substr(0, eq)).empty())) {
      return fail(ErrorKind::InvalidInput, fmt::format("invalid filter directive: {}", directive));
    }
    if (eq == std::string_view::npos) {
      filter.default_level_ = level;
      continue;
    }
    std::string target(trim(directive.substr(0, eq)));
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end()) {
      same->level = *level;
    } else {
      filter.directives_.push_back(Directive{std::move(target), *level});
    }
  }
  return filter;
}

Filter Filter::of_level(Level level) {
  Filter filter;
  filter.default_level_ = level;
  return filter;
}

// Prefixes are compared as plain text, so "dravik" also covers "dravikx". Under "warn,dravik=info"
// an Info event passes for "dravik::a" but not for "other".
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target) &&
        (best == nullptr || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  std::optional<Level> threshold = best != nullptr ? std::optional(best->level) : default_level_;
  return threshold && level >= *threshold;
}

std::optional<Level> Filter::max_level() const {
  std::optional<Level> most = default_level_;
  for (const Directive& d : directives_) {
    if (!most || d.level < *most) most = d.level;
  }
  return most;
}

}  // namespace tarvonic::tracing
