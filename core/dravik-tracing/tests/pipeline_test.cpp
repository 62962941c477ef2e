/*
 * Exercises the process-wide log pipeline from the first event before install to filter changes
 * under load. Each test body runs in a forked child, since install works once per process. The
 * child logs, then hands its results back as an exit code and as text on its output streams, which
 * the parent compares. Codes from 10 up tell which check in the child failed.
 */
#include "dravik-tracing/pipeline.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "dravik-tracing/log.hpp"
#include "dravik-tracing/tests/child_process.hpp"

namespace tarvonic::tracing {
namespace {

using testing::CaptureWriter;
using testing::run_in_child;

// Installs the default filter with a capture writer; in a child process only.
std::shared_ptr<CaptureWriter> install_capture() {
  auto capture = std::make_shared<CaptureWriter>();
  if (!install(*Filter::parse(kDefaultFilter), capture)) std::abort();
  return capture;
}

// The messages of the captured lines, for children to print to their standard output.
void print_messages(const CaptureWriter& capture) {
  for (const auto& line : capture.lines()) {
    // Cuts at the last ": ", which drops time, level, target and position. A message that holds ":
    // " itself would lose its beginning. The line feed stays, so the output needs none added.
    auto at = line.rfind(": ");
    std::fputs(line.substr(at + 2).c_str(), stdout);
  }
}

TEST(Pipeline, EventsBeforeInstallAreDiscarded) {
  auto child = run_in_child([] {
    if (installed()) return 10;
    if (enabled(Level::Error, "tarvonic::x")) return 11;
    TV_ERROR("tarvonic::x", "dropped {}", 1);
    emit(Level::Error, "tarvonic::x", __FILE__, __LINE__, "dropped too");
    // Without an installed pipeline there is no filter to replace, so success would be the failure
    // here.
    if (set_filter(Filter::of_level(Level::Trace))) return 12;
    auto capture = install_capture();
    TV_INFO("tarvonic::x", "kept");
    print_messages(*capture);
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, "kept\n");
  EXPECT_EQ(child.err, "");
}

TEST(Pipeline, DefaultFilterThenReplacedFilterJudgeEveryEvent) {
  auto child = run_in_child([] {
    auto capture = install_capture();
    TV_INFO("tarvonic::router", "core info");
    TV_DEBUG("tarvonic::router", "core debug");
    TV_INFO("dravik::dns", "dravik info");
    TV_INFO("rustls::client", "library info");
    TV_WARN("rustls::client", "library warn");
    // A bare level replaces the default filter as a whole, so the core's own targets lose their
    // INFO allowance too.
    if (!set_filter(Filter::of_level(Level::Warn))) return 10;
    TV_INFO("tarvonic::router", "core info after warn");
    TV_WARN("tarvonic::router", "core warn after warn");
    // Debug now holds for library targets as well, while TRACE stays below it for everyone.
    if (!set_filter(Filter::of_level(Level::Debug))) return 11;
    TV_DEBUG("rustls::client", "library debug after debug");
    TV_TRACE("tarvonic::router", "core trace after debug");
    print_messages(*capture);
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out,
            "core info\ndravik info\nlibrary warn\ncore warn after warn\n"
            "library debug after debug\n");
}

TEST(Pipeline, SecondInstallFailsAndKeepsTheFirst) {
  auto child = run_in_child([] {
    auto capture = install_capture();
    auto second = install(Filter::of_level(Level::Trace), std::make_shared<CaptureWriter>());
    if (second) return 10;
    std::fprintf(stderr, "%s", second.error().text().c_str());
    // Had the refused install changed the filter to Trace, this line would show up in the output.
    TV_DEBUG("tarvonic::x", "still the default filter");
    TV_INFO("tarvonic::x", "still the first writer");
    print_messages(*capture);
    return 0;
  });
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.err, "a global default trace dispatcher has already been set");
  EXPECT_EQ(child.out, "still the first writer\n");
}

TEST(Pipeline, WritesWholeLinesWithPositionAndFields) {
  auto child = run_in_child([] {
    if (!install(*Filter::parse(kDefaultFilter), make_stdout_writer())) return 10;
    // Taken right before the two logging calls, which must stay on the next two lines: the first
    // is checked against this number and the second against one more.
    int line = __LINE__ + 1;
    TV_INFO("tarvonic::dns", "[DNS] answered {}", "example.com");
    TV_WARN_FIELDS("tarvonic::dns", (Fields{{"name", "a\"b"}, {"count", 3}}), "[DNS] {}", "slow");
    // Standard output carries the log lines under test, so the number goes out on standard error.
    std::fprintf(stderr, "%d", line);
    return 0;
  });
  // Stops here on failure, because stoi would throw on the empty text of a child that returned
  // early.
  ASSERT_EQ(child.exit_code, 0);
  int line = std::stoi(child.err);
  auto lines = testing::split_lines(child.out);
  // Stops before lines[0] and lines[1] are read if there are fewer than two.
  ASSERT_EQ(lines.size(), 2u) << child.out;
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";
  const std::string file = "core/dravik-tracing/tests/pipeline_test\\.cpp";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(time + "  INFO tarvonic::dns: " + file + ":" + std::to_string(line) +
                           ": \\[DNS\\] answered example\\.com")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(time + "  WARN tarvonic::dns: " + file + ":" + std::to_string(line + 1) +
                           R"(: \[DNS\] slow name="a\\"b" count=3)")))
      << lines[1];
}

TEST(Pipeline, ConcurrentEventsAndFilterChangesKeepLinesWhole) {
  auto child = run_in_child([] {
    auto capture = install_capture();
    constexpr int kThreads = 8;
    constexpr int kEvents = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // ERROR passes the default filter and both levels the main thread switches between, so no
        // event may be lost whatever the timing: 8 threads with 500 events each must give 4000
        // lines.
        for (int i = 0; i < kEvents; ++i) TV_ERROR("tarvonic::x", "thread {} event {}", t, i);
      });
    }
    for (int i = 0; i < 200; ++i) {
      (void)set_filter(Filter::of_level(i % 2 == 0 ? Level::Trace : Level::Warn));
    }
    for (auto& thread : threads) thread.join();
    auto lines = capture->lines();
    if (lines.size() != kThreads * kEvents) return 10;
    // The dot doesn't match a line feed, so two events run together in one captured line would
    // fail. A single digit is enough for threads 0 to 7.
    std::regex whole(R"(.* ERROR tarvonic::x: .*: thread \d event \d+\n)");
    for (const auto& line : lines) {
      if (!std::regex_match(line, whole)) return 11;
    }
    return 0;
  });
  // A deadlock between logging and replacing the filter would show up here, as the child is killed
  // at its time limit.
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0);
}

}  // namespace
}  // namespace tarvonic::tracing
