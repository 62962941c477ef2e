/*
 * Drives LoggerKit from the outside: a test sets the answers of a RecordingDelegate, logs, and
 * then looks at the records the delegate received or at the files on disk. A call first passes the
 * delegate's minimum level, then becomes a Log that is handed to the delegate. It reaches a file
 * only when forward is set, through a destination that setDelegate registered under the logger's
 * label. Destinations are global to the process, so the fixture's clearing between tests is what
 * keeps them independent.
 */
#include "LoggerKit/logger_kit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "logger_kit_test_support.hpp"
#include "temp_folder.hpp"

namespace zyvra::logger_kit {
namespace {

using apple_extension::testing_support::readText;
using apple_extension::testing_support::TempFolder;
using testing_support::CleanLogging;
using testing_support::RecordingDelegate;

// The test keeps its own pointer to the delegate, so it can change answers after setDelegate. The
// label carries the process id, which keeps parallel test processes apart; tests within one
// process share it and rely on CleanLogging to drop earlier destinations.
class LoggerKitTest : public CleanLogging {
 protected:
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  LoggerKit logger{"test.logger." + std::to_string(::getpid())};
};

// Sets TZ for one scope and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copies the text at once, since the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A variable that was absent must be unset again, because an empty TZ does not mean the same as
  // none. The closing tzset makes the C library pick up the restored zone.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(LoggerKitTest, WithoutADelegateNothingIsRecordedAndTheMessageIsNotMade) {
  int made = 0;
  logger.info([&] {
    ++made;
    return "x";
  });
  EXPECT_EQ(made, 0);
  EXPECT_EQ(logger.delegate(), nullptr);
}

// The delegate's default minimum is debug, so verbose is dropped and six of the seven calls are
// recorded. A call to nothing has no level and passes whatever the minimum is.
TEST_F(LoggerKitTest, TheMinimumLevelLetsItselfAndHigherThrough) {
  logger.setDelegate(delegate);
  logger.verbose("verbose");
  logger.debug("debug");
  logger.info("info");
  logger.warning("warning");
  logger.error("error");
  logger.wtf("wtf");
  logger.nothing("nothing");
  std::vector<std::string> messages;
  for (const auto& log : delegate->taken()) messages.push_back(log.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"debug", "info", "warning", "error", "wtf", "nothing"}));
  EXPECT_EQ(delegate->taken().back().level, std::nullopt);

  // The minimum is asked on every call.
  delegate->level = Level::wtf;
  logger.error("dropped");
  logger.nothing("kept");
  EXPECT_EQ(delegate->taken().back().message, "kept");
  // Six records from before plus "kept" make seven; "dropped" is below wtf and adds none.
  EXPECT_EQ(delegate->taken().size(), 7u);
}

TEST_F(LoggerKitTest, TheMessageIsMadeOnlyForRecordedCalls) {
  logger.setDelegate(delegate);
  int made = 0;
  auto producer = [&] {
    ++made;
    return 42;
  };
  logger.verbose(producer);
  EXPECT_EQ(made, 0);
  logger.debug(producer);
  EXPECT_EQ(made, 1);
  // The producer returns an int, and the record holds it as text.
  EXPECT_EQ(delegate->taken().back().message, "42");
}

TEST_F(LoggerKitTest, FileAndFunctionAreCutToTheirNames) {
  logger.setDelegate(delegate);
  struct Case {
    const char* file;
    const char* function;
    const char* cutFile;
    const char* cutFunction;
  };
  // The file is cut to what follows the last slash and then ends at the first dot, so a.b.cpp
  // gives "a" and .hidden gives an empty name. The function ends at its first parenthesis and gets
  // "()" appended, even when nothing is left before it.
  const Case cases[] = {
      {"/src/host/HelperManager.cpp", "startVPN(config:)", "HelperManager", "startVPN()"},
      {"/src/a.b.cpp", "body", "a", "body()"},
      {"/src/folder/", "", "", "()"},
      {"plain", "f(", "plain", "f()"},
      {"/src/.hidden", "g", "", "g()"},
  };
  for (const auto& c : cases) {
    logger.log(Level::info, "m", std::nullopt, c.file, c.function, 9);
    const Log log = delegate->taken().back();
    EXPECT_EQ(log.file, c.cutFile) << c.file;
    EXPECT_EQ(log.function, c.cutFunction) << c.function;
    EXPECT_EQ(log.line, 9);
  }
  // Absent positions stay absent; they do not turn into an empty name or a bare "()".
  logger.log(std::nullopt, "bare", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(delegate->taken().back(), (Log{logger.label(), std::nullopt, "bare"}));
}

TEST_F(LoggerKitTest, LevelMethodsRecordTheCallersPosition) {
  logger.setDelegate(delegate);
  // The logging call must stay on the line directly after this one, or the expected number no
  // longer matches.
  const int line = __LINE__ + 1;
  logger.info("here");
  const Log log = delegate->taken().back();
  // The expected name is this source file's own, so renaming the file breaks the check. TestBody
  // is the method GoogleTest generates around a TEST_F body.
  EXPECT_EQ(log.file, "logger_kit_test");
  EXPECT_EQ(log.function, "TestBody()");
  EXPECT_EQ(log.line, line);
  EXPECT_EQ(log.destination, logger.label());
  EXPECT_TRUE(log.date);
}

TEST_F(LoggerKitTest, DatesInBothStylesUnderAFixedZone) {
  logger.setDelegate(delegate);
  // 2024-05-01 13:04:05.123456 UTC.
  const auto date = LoggerKit::TimePoint(std::chrono::microseconds(1714568645123456));
  struct Case {
    const char* zone;
    DateFormatterStyle style;
    const char* text;
  };
  // POSIX zone strings count west as positive, so -5:30 lies east of UTC and moves 13:04 to 18:34,
  // while 3 moves it back to 10:04. The ui style has six fraction digits and no offset; tarvonic
  // has three and ends in the offset, or Z at zero.
  const Case cases[] = {
      {"UTC0", DateFormatterStyle::ui, "2024-05-01T13:04:05.123456"},
      {"UTC0", DateFormatterStyle::tarvonic, "2024-05-01T13:04:05.123Z"},
      {"<+0530>-5:30", DateFormatterStyle::ui, "2024-05-01T18:34:05.123456"},
      {"<+0530>-5:30", DateFormatterStyle::tarvonic, "2024-05-01T18:34:05.123+05:30"},
      {"<-03>3", DateFormatterStyle::tarvonic, "2024-05-01T10:04:05.123-03:00"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    delegate->dateStyle = c.style;
    logger.info("m", date);
    EXPECT_EQ(delegate->taken().back().date, c.text) << c.zone;
  }
  // Microseconds are real, not a padded millisecond.
  ScopedTimeZone zone("UTC0");
  delegate->dateStyle = DateFormatterStyle::ui;
  logger.info("m", LoggerKit::TimePoint(std::chrono::microseconds(1000007)));
  EXPECT_EQ(delegate->taken().back().date, "1970-01-01T00:00:01.000007");
  // An explicit nullopt leaves the record undated, whereas leaving the argument out gives it a
  // date.
  logger.info("m", std::nullopt);
  EXPECT_EQ(delegate->taken().back().date, std::nullopt);
}

TEST_F(LoggerKitTest, RotationAnswersShapeTheDestination) {
  logger.setDelegate(delegate);
  auto made = logger.makeFileDestination();
  ASSERT_TRUE(made);
  // Without a file the destination has a label of its own and never gets the logger's lines.
  EXPECT_NE(made->label(), logger.label());
  // With rotation deactivated the destination still gets concrete limits: one file of 5 * 1024 *
  // 1024 bytes.
  EXPECT_EQ(made->logFileAmount, 1);
  EXPECT_EQ(made->logFileMaxSize, 5242880);
  // Activated limits pass through unchanged. The two nullopt answers select the defaults,
  // asynchronous writing and kDefaultFormat, and the file URL makes the destination take the
  // logger's label.
  delegate->rotation = Logrotate::activated(2, 1048576);
  delegate->async = std::nullopt;
  delegate->format = std::nullopt;
  delegate->url = "/nowhere/x.log";
  made = logger.makeFileDestination();
  EXPECT_EQ(made->logFileAmount, 2);
  EXPECT_EQ(made->logFileMaxSize, 1048576);
  EXPECT_TRUE(made->asynchronously);
  EXPECT_EQ(made->format, logging::kDefaultFormat);
  EXPECT_EQ(made->label(), logger.label());
}

TEST_F(LoggerKitTest, SettingTheSameDelegateTwiceLeavesOneDestination) {
  TempFolder folder;
  delegate->url = folder / "operation_native.log";
  logger.setDelegate(delegate);
  logger.setDelegate(delegate);
  ASSERT_EQ(logging::Logging::destinations().size(), 1u);

  // Another file is another destination; clearing keeps what is registered.
  LoggerKit other("test.other." + std::to_string(::getpid()));
  auto otherDelegate = std::make_shared<RecordingDelegate>();
  otherDelegate->url = folder / "other.log";
  other.setDelegate(otherDelegate);
  EXPECT_EQ(logging::Logging::destinations().size(), 2u);
  // Without its delegate the logger records nothing more, yet its destination stays registered.
  other.setDelegate(nullptr);
  EXPECT_EQ(logging::Logging::destinations().size(), 2u);
  other.info("nowhere");
  EXPECT_TRUE(otherDelegate->taken().empty());
}

TEST_F(LoggerKitTest, RecordsReachTheFileAsTheirDescription) {
  TempFolder folder;
  // Nothing in this test creates the logs folder before the first write.
  delegate->url = folder / "logs" / "vpnLog.log";
  delegate->forward = true;
  logger.setDelegate(delegate);
  logger.error("first", std::nullopt);
  logger.nothing("second");
  logger.log(std::nullopt, "third", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // The expected text is built from the records themselves, since the second one carries the
  // current date. The file can be read straight away because the delegate answers false for
  // asynchronous writing.
  const auto records = delegate->taken();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(readText(*delegate->url),
            records[0].description() + "\n" + records[1].description() + "\nthird\n");
}

// Registering a second destination for the same file removes the first one. The earlier logger's
// label then matches no destination, so its line goes nowhere although its delegate still forwards
// it.
TEST_F(LoggerKitTest, TwoLoggersOnOneFileLeaveOnlyTheLatersDestination) {
  TempFolder folder;
  delegate->url = folder / "shared.log";
  delegate->forward = true;
  logger.setDelegate(delegate);
  LoggerKit later("test.later." + std::to_string(::getpid()));
  auto laterDelegate = std::make_shared<RecordingDelegate>();
  laterDelegate->url = delegate->url;
  laterDelegate->forward = true;
  later.setDelegate(laterDelegate);
  const auto bare = [](LoggerKit& l, const char* text) {
    l.log(std::nullopt, text, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  };
  bare(logger, "lost");
  bare(later, "kept");
  EXPECT_EQ(readText(folder / "shared.log"), "kept\n");
}

TEST_F(LoggerKitTest, LinesFromManyThreadsNeverInterleave) {
  TempFolder folder;
  delegate->url = folder / "busy.log";
  delegate->forward = true;
  delegate->rotation = Logrotate::activated(3, 64 * 1024);
  logger.setDelegate(delegate);
  std::vector<std::thread> threads;
  for (char letter : std::string("abcd")) {
    // The letter is captured by value because the loop variable changes while the threads run; the
    // other captures outlive the threads, which are joined below.
    threads.emplace_back([&, letter] {
      for (int i = 0; i < 200; ++i) {
        logger.log(std::nullopt, std::string(100, letter), std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::size_t lines = 0;
  // These are the current file and the two older ones that a rotation amount of three allows.
  for (const char* name : {"busy.log", "busy.1.log", "busy.2.log"}) {
    std::istringstream in(readText(folder / name));
    for (std::string line; std::getline(in, line); ++lines) {
      ASSERT_EQ(line.size(), 100u);
      // A line made of one repeated character proves that no other thread's text got into it.
      EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    }
  }
  // 800 lines of 101 bytes pass the 64 KiB limit once: a rotation on the way loses none.
  EXPECT_EQ(lines, 800u);
  EXPECT_TRUE(std::filesystem::exists(folder / "busy.1.log"));
}

TEST(LoggerKitInstances, SharedAndTunnelAreFixed) {
  // Comparing addresses shows that both accessors return the same object, not two loggers with
  // equal labels.
  EXPECT_EQ(&LoggerKit::shared(), &loggerKit());
  EXPECT_EQ(&LoggerKit::tunnel(), &TunnelLogger());
  EXPECT_EQ(LoggerKit::shared().label(), "com.loggerKit.shared");
  EXPECT_EQ(LoggerKit::tunnel().label(), "com.loggerKit.tunnel");
}

}  // namespace
}  // namespace zyvra::logger_kit
