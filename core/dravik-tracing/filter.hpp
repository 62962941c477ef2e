#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "dravik-tracing/log.hpp"

namespace tarvonic::tracing {

// A list of directives written as comma-separated text: a bare level for every target, or
// "target=level". The targeted directive with the longest matching prefix decides; the bare
// level decides where none matches; without a bare level such events don't pass.
class Filter {
 public:
  // Levels are read without regard to case; blanks around a directive are ignored.
  static Result<Filter> parse(std::string_view text);
  // The single directive of one level for every target.
  static Filter of_level(Level level);

  bool enabled(Level level, std::string_view target) const;

  // The most verbose level any event can pass with, none when nothing can pass.
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };

  std::optional<Level> default_level_;
  std::vector<Directive> directives_;
};

// The filter in force from the start of the log pipeline.
inline constexpr std::string_view kDefaultFilter = "warn,dravik=info,tarvonic=info";

}  // namespace tarvonic::tracing
