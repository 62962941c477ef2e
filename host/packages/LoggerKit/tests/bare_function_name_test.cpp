/*
 * Checks that bareFunctionName reduces a full signature to the function's name, first on fixed
 * texts and then on what the compiler running the tests reports.
 */
#include <gtest/gtest.h>

#include <source_location>

#include "LoggerKit/logger_kit.hpp"

namespace zyvra::logger_kit {
namespace {

struct Case {
  const char* signature;
  const char* bare;
};

TEST(BareFunctionName, CutsSignaturesToTheFunctionsName) {
  // Covers the shapes that need separate handling: template arguments in the return type or after
  // the name, operators whose symbol contains parentheses or "<", destructors, lambdas, and text
  // without a parameter list.
  const Case cases[] = {
      {"void zyvra::HelperManager::startVPN(const Config&)", "startVPN"},
      {"int main()", "main"},
      {"main()::<lambda()>", "main"},
      {"std::map<int, std::__cxx11::basic_string<char> > zyvra::A::table(int) const", "table"},
      {"T zyvra::maximum(T, T) [with T = int]", "maximum"},
      {"void zyvra::f<int>(int)", "f"},
      {"bool zyvra::A::operator==(const zyvra::A&) const", "operator=="},
      {"void zyvra::A::operator()(int)", "operator()"},
      {"bool zyvra::operator<(const A&, const A&)", "operator<"},
      {"zyvra::A::~A()", "~A"},
      {"body", "body"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bareFunctionName(c.signature), c.bare) << c.signature;
}

struct HelperManager {
  static std::string startVPN(int) {
    return bareFunctionName(std::source_location::current().function_name());
  }
};

TEST(BareFunctionName, ReadsWhatTheCompilerWrites) {
  EXPECT_EQ(HelperManager::startVPN(1), "startVPN");
  const auto inLambda = [] {
    return bareFunctionName(std::source_location::current().function_name());
  };
  // The spelling of a lambda's name differs between compilers, so only a non-empty result without
  // parentheses is required.
  EXPECT_FALSE(inLambda().empty());
  EXPECT_EQ(inLambda().find('('), std::string::npos);
}

}  // namespace
}  // namespace zyvra::logger_kit
