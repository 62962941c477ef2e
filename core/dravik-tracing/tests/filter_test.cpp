#include "dravik-tracing/filter.hpp"

#include <gtest/gtest.h>

namespace tarvonic::tracing {
namespace {

struct FilterCase {
  std::string_view filter;
  std::string_view target;
  Level level;
  bool passes;
};

TEST(Filter, DecidesByLongestMatchingTargetThenBareLevel) {
  const FilterCase cases[] = {
      // The default filter: INFO for the core's own targets, WARN for everything else.
      {kDefaultFilter, "tarvonic::router", Level::Info, true},
      {kDefaultFilter, "tarvonic::router", Level::Debug, false},
      {kDefaultFilter, "dravik::dns::dns_resolver", Level::Info, true},
      {kDefaultFilter, "dravik_tracing::level", Level::Info, true},
      {kDefaultFilter, "dravik_tracing", Level::Error, true},
      {kDefaultFilter, "hyper::client", Level::Info, false},
      {kDefaultFilter, "hyper::client", Level::Warn, true},
      {kDefaultFilter, "tarvonicx", Level::Info, true},  // plain prefix, not path segments
      {kDefaultFilter, "Tarvonic::router", Level::Info, false},
      {kDefaultFilter, "", Level::Warn, true},
      // The longest matching target decides, whichever way round it is written.
      {"dravik=debug,dravik::dns=error", "dravik::dns::resolver", Level::Warn, false},
      {"dravik::dns=error,dravik=debug", "dravik::dns::resolver", Level::Warn, false},
      {"dravik::dns=error,dravik=debug", "dravik::net", Level::Debug, true},
      // A targeted directive may be more or less verbose than the bare level.
      {"debug,tarvonic=error", "tarvonic::x", Level::Warn, false},
      {"debug,tarvonic=error", "other", Level::Debug, true},
      // Without a bare level, events of other targets don't pass at all.
      {"tarvonic=trace", "other", Level::Error, false},
      {"tarvonic=trace", "tarvonic", Level::Trace, true},
      // A single level as set_log_level writes it, in upper case.
      {"WARN", "tarvonic::x", Level::Info, false},
      {"WARN", "tarvonic::x", Level::Warn, true},
      {"TRACE", "any", Level::Trace, true},
      {"ERROR", "any", Level::Warn, false},
      // Blanks around directives and an empty directive are ignored; the last repeat wins.
      {" info , tarvonic = error ,", "tarvonic::a", Level::Warn, false},
      {"info,error", "x", Level::Warn, false},
      {"x=error,x=debug", "x", Level::Debug, true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes)
        << "filter \"" << c.filter << "\" target \"" << c.target << "\" level "
        << level_name(c.level);
  }
}

TEST(Filter, EveryLevelPassesItselfAndMoreSevere) {
  const Level levels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};
  for (Level threshold : levels) {
    Filter filter = Filter::of_level(threshold);
    for (Level level : levels) {
      EXPECT_EQ(filter.enabled(level, "any::target"), level >= threshold)
          << level_name(threshold) << " / " << level_name(level);
    }
    EXPECT_EQ(filter.max_level(), threshold);
  }
}

TEST(Filter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse(kDefaultFilter)->max_level(), Level::Info);
  EXPECT_EQ(Filter::parse("error,a=trace,b=warn")->max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("")->max_level(), std::nullopt);
  EXPECT_FALSE(Filter::parse("")->enabled(Level::Error, "x"));
}

TEST(Filter, RefusesDirectivesThatNameNoLevel) {
  for (std::string_view text : {"information", "warn,dravik=", "=info", "dravik=loud", "0"}) {
    auto filter = Filter::parse(text);
    ASSERT_FALSE(filter) << text;
    EXPECT_TRUE(filter.error().text().starts_with("invalid filter directive: ")) << text;
  }
}

}  // namespace
}  // namespace tarvonic::tracing
