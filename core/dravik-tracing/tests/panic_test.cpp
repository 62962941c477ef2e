/*
 * Checks what a dying process leaves behind: its signal, its standard output and its standard
 * error. Each fault is raised in a forked child, because it ends in abort and because the pipeline
 * and the terminate handler are set for the whole process. With a pipeline the report must be on
 * standard output, without the hook on standard error.
 */
#include "dravik-tracing/panic.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>

#include "dravik-tracing/pipeline.hpp"
#include "dravik-tracing/tests/child_process.hpp"

namespace tarvonic::tracing {
namespace {

using testing::run_in_child;

const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";
// The event's own position is in panic.cpp, where it is logged; the place of the fault is in the
// message and the fields.
const std::string kPrefix =
    kTime + R"( ERROR dravik_tracing: core/dravik-tracing/panic\.cpp:\d+: )";

void install_stdout_pipeline() {
  if (!install(*Filter::parse(kDefaultFilter), make_stdout_writer())) std::abort();
}

[[noreturn]] void throw_uncaught() { throw std::runtime_error("boom"); }

TEST(PanicHook, FailedAssertionWritesOneErrorLineAndAborts) {
  auto child = run_in_child([] {
    install_stdout_pipeline();
    install_panic_hook();
    // A second install must change nothing: still one report.
    install_panic_hook();
    // The parent can't know the assertion's line, so the child sends it over standard error; the
    // macro has to stay on the very next line.
    std::fprintf(stderr, "%d\n", __LINE__ + 1);
    TV_ASSERT(1 + 1 == 3, "arithmetic is off by {}", 1);
    return 0;
  });
  EXPECT_EQ(child.signal, SIGABRT);
  auto newline = child.err.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string line = child.err.substr(0, newline);
  EXPECT_EQ(child.err.substr(newline + 1), "");  // nothing else on standard error
  const std::string file = "core/dravik-tracing/tests/panic_test\\.cpp";
  // The column is captured once and matched again by \1, so message and field must agree without
  // the test knowing its value.
  EXPECT_TRUE(std::regex_match(
      child.out, std::regex(kPrefix + "panicked at " + file + ":" + line +
                            ":(\\d+):\narithmetic is off by 1 panic\\.file=\"" + file +
                            "\" panic\\.line=" + line + " panic\\.column=\\1\n")))
      << child.out;
}

TEST(PanicHook, UncaughtExceptionOnAnyThreadWritesOneErrorLine) {
  for (bool other_thread : {false, true}) {
    auto child = run_in_child([other_thread] {
      install_stdout_pipeline();
      install_panic_hook();
      if (other_thread) {
        std::thread([] { throw_uncaught(); }).join();
      } else {
        // Out of a noexcept function, so the test runner's own handler can't catch it.
        []() noexcept { throw_uncaught(); }();
      }
      return 0;
    });
    EXPECT_EQ(child.signal, SIGABRT);
    EXPECT_EQ(child.err, "");
    EXPECT_TRUE(std::regex_match(child.out,
                                 std::regex(kPrefix + "panicked at <unknown>:0:0:\nboom "
                                                      "panic\\.file=\"<unknown>\" panic\\.line=0 "
                                                      "panic\\.column=0\n")))
        << child.out;
  }
}

TEST(PanicHook, WithoutTheHookTheFaultIsReportedOnStandardError) {
  // The return type is spelled out because a body without a return statement would be deduced as
  // void, which doesn't fit a function returning int.
  auto child = run_in_child([]() -> int { panic("no hook yet"); });
  EXPECT_EQ(child.signal, SIGABRT);
  EXPECT_EQ(child.out, "");
  EXPECT_TRUE(std::regex_match(
      child.err, std::regex("panicked at core/dravik-tracing/tests/panic_test\\.cpp:\\d+:\\d+:\n"
                            "no hook yet\n")))
      << child.err;
}

}  // namespace
}  // namespace tarvonic::tracing
