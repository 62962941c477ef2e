/*
 * Tests the layer below LoggerKit: Logging::custom picks destinations by label, level and filters,
 * then hands them an Entry, directly or on their queue. Delivery tests register recording
 * destinations in the global set, which CleanLogging empties around each test. Rendering tests
 * skip delivery and call formatMessage on a destination of their own. Message text comes from
 * producers, so a test can count how often it was made.
 */
#include "LoggerKit/logging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LoggerKit/file_destination.hpp"
#include "logger_kit_test_support.hpp"

namespace zyvra::logger_kit::logging {
namespace {

using namespace std::chrono_literals;
using testing_support::CleanLogging;

// Keeps entries as they arrive, before any formatting. The mutex is needed because an asynchronous
// destination is sent to on its queue's thread while the test reads from its own.
class RecordingDestination : public BaseDestination {
 public:
  using BaseDestination::BaseDestination;
  std::optional<std::string> send(const Entry& entry) override {
    std::lock_guard lock(mutex);
    sent.push_back(entry);
    return entry.message;
  }
  std::vector<Entry> taken() {
    std::lock_guard lock(mutex);
    return sent;
  }
  std::mutex mutex;
  std::vector<Entry> sent;
};

// Synchronous by default, so a test can inspect the entries as soon as custom returns. The mode is
// set before registration, so no entry is delivered under the wrong one.
std::shared_ptr<RecordingDestination> add(std::string label, bool async = false) {
  auto destination = std::make_shared<RecordingDestination>(std::move(label));
  destination->asynchronously = async;
  Logging::addDestination(destination);
  return destination;
}

// The producer holds its own copy of the message but only a raw pointer to the counter, which must
// outlive it.
Logging::Producer text(std::string message, int* made = nullptr) {
  return [message, made] {
    if (made) ++*made;
    return message;
  };
}

using DeliveryTest = CleanLogging;

// Labels match exactly, including case, and several destinations may share one. A call without a
// label reaches all four.
TEST_F(DeliveryTest, ALabelReachesOnlyTheDestinationsBearingIt) {
  auto first = add("com.loggerKit.shared");
  auto second = add("com.loggerKit.shared");
  auto upper = add("COM.LOGGERKIT.SHARED");
  auto other = add("com.loggerKit.tunnel");
  Logging::custom("com.loggerKit.shared", Level::verbose, text("a"), "f.cpp", "g(x:)", 3);
  EXPECT_EQ(first->taken().size(), 1u);
  EXPECT_EQ(second->taken().size(), 1u);
  EXPECT_TRUE(upper->taken().empty());
  EXPECT_TRUE(other->taken().empty());
  EXPECT_EQ(first->taken()[0].function, "g()");
  EXPECT_EQ(first->taken()[0].line, 3);

  Logging::custom(std::nullopt, Level::verbose, text("b"), "f.cpp", "g", 3);
  for (const auto& d : {first, second, upper, other}) EXPECT_EQ(d->taken().back().message, "b");
}

TEST_F(DeliveryTest, ADestinationWithoutAFileHasARandomLabel) {
  auto unnamed = std::make_shared<FileDestination>(std::nullopt, "com.loggerKit.shared");
  auto again = std::make_shared<FileDestination>(std::nullopt, "com.loggerKit.shared");
  EXPECT_NE(unnamed->label(), "com.loggerKit.shared");
  EXPECT_NE(unnamed->label(), again->label());
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(unnamed->label().size(), 36u);
}

TEST_F(DeliveryTest, LevelTestAndFiltersDecideAndTheMessageIsMadeOnce) {
  auto picky = add("l");
  picky->minLevel = Level::warning;
  auto filtered = add("l");
  filtered->messageFilters.push_back([](std::string_view m) { return m.find("keep") == 0; });
  auto filtered2 = add("l");
  filtered2->messageFilters.push_back([](std::string_view) { return true; });
  int made = 0;
  Logging::custom("l", Level::info, text("keep me", &made), "f", "g", 1);
  // The level test comes before the message is made, so picky costs nothing for an info entry, and
  // the two filtered destinations share a single text.
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(picky->taken().empty());
  EXPECT_EQ(filtered->taken().size(), 1u);
  EXPECT_EQ(filtered2->taken().size(), 1u);

  // A destination without filters makes the message for itself only; the first filtered one
  // makes it again and keeps it for the rest.
  made = 0;
  Logging::custom("l", Level::error, text("drop", &made), "f", "g", 1);
  // picky makes the text once and filtered makes it a second time before rejecting "drop";
  // filtered2 reuses that second text.
  EXPECT_EQ(made, 2);
  EXPECT_EQ(picky->taken().size(), 1u);
  EXPECT_EQ(filtered->taken().size(), 1u);

  // Nothing matches: the message is never made.
  made = 0;
  Logging::custom("none", Level::error, text("x", &made), "f", "g", 1);
  EXPECT_EQ(made, 0);
}

TEST_F(DeliveryTest, AnAsynchronousDestinationWritesInOrderOnItsQueue) {
  auto async = add("a", true);
  for (int i = 0; i < 100; ++i) {
    Logging::custom("a", Level::info, text(std::to_string(i)), "f", "g", 1);
  }
  // Work queued before this marker has run once it runs.
  async->queue()->submit([] {}).wait_for(10s);
  const auto sent = async->taken();
  // The wait above is bounded and its result is not looked at, so a stalled queue shows up here as
  // a short count.
  ASSERT_EQ(sent.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(sent[i].message, std::to_string(i));
  EXPECT_TRUE(async->queue()->label().ends_with("a"));
}

// The inner call already runs on the destination's queue. If it queued its work there and waited,
// that work could never start, and done would still be false when the wait runs out.
TEST_F(DeliveryTest, ASynchronousDestinationLoggingFromItsOwnQueueDoesNotWaitForItself) {
  auto sync = add("s");
  std::atomic<bool> done = false;
  sync->queue()->async([&] {
    Logging::custom("s", Level::info, text("inner"), "f", "g", 1);
    done = true;
  });
  sync->queue()->submit([] {}).wait_for(10s);
  EXPECT_TRUE(done);
  EXPECT_EQ(sync->taken().size(), 1u);
}

TEST(Rendering, TokensJsonAndColours) {
  BaseDestination destination("r");
  const Entry entry{Level::warning, "hello", "worker",    "/src/HelperManager.cpp",
                    "start()",      7,       std::nullopt};
  // $N is the file name without its extension and $n the name with it. An unknown token such as $q
  // stays in the text as written.
  destination.format = "$L $N.$F:$l $n [$T] - $M $q";
  EXPECT_EQ(destination.formatMessage(entry),
            "WARNING HelperManager.start():7 HelperManager.cpp [worker] - hello $q");
  destination.format = "$M";
  EXPECT_EQ(destination.formatMessage(entry), "hello");

  destination.format = "$J";
  const auto json = nlohmann::json::parse(*destination.formatMessage(entry));
  EXPECT_EQ(json["message"], "hello");
  // $J writes the level as a number, unlike a Log's JSON, which writes its name.
  EXPECT_EQ(json["level"], 3);
  EXPECT_EQ(json["line"], 7);
  Entry broken = entry;
  broken.message = std::string("\xC3\x28", 2);
  // The format is still $J, and the invalid UTF-8 message cannot be encoded, so the whole line is
  // absent.
  EXPECT_EQ(destination.formatMessage(broken), std::nullopt);

  FileDestination colored(std::nullopt, "c");
  colored.format = "$C$L$c";
  colored.setColored(true);
  // $C becomes the escape that selects palette colour 178 for a warning and $c the reset. With
  // colour off both vanish and leave the plain text.
  EXPECT_EQ(colored.formatMessage(entry), "\x1b[38;5;178mWARNING\x1b[0m");
  colored.setColored(false);
  EXPECT_EQ(colored.formatMessage(entry), "WARNING");
}

// The time is not fixed here, so the test checks the length of its 12 characters and the colon
// after the hours, then compares the rest exactly.
TEST(Rendering, TheDefaultFormatShowsTimeLevelAndPosition) {
  BaseDestination destination("r");
  const Entry entry{Level::info, "hi", "main", "/x/File.cpp", "f()", 2, std::nullopt};
  const auto line = destination.formatMessage(entry);
  ASSERT_TRUE(line);
  // "HH:mm:ss.SSS INFO File.f():2 - hi"
  ASSERT_EQ(line->size(), 12u + std::string(" INFO File.f():2 - hi").size()) << *line;
  EXPECT_EQ(line->substr(12), " INFO File.f():2 - hi");
  EXPECT_EQ((*line)[2], ':');
}

TEST(Threads, TheFirstThreadIsMain) {
  EXPECT_EQ(threadName(), "main");
  std::string other;
  // join also guarantees that the write to other is finished before it is read.
  std::thread([&] { other = threadName(); }).join();
  EXPECT_NE(other, "main");
}

}  // namespace
}  // namespace zyvra::logger_kit::logging
