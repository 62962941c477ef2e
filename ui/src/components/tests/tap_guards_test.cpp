/*
 * Checks the tap throttle, the busy guard and the swing rhythm. The throttle and the swing follow
 * the fake clock, which moves only when advanced; the guarded action waits on a real QTimer, so
 * that test has to run the Qt event loop.
 */
#include "components/tap_guards.hpp"

#include <QCoroSignal>
#include <QSignalSpy>
#include <QTimer>

#include "components/shake_cycle.hpp"
#include "kit_fixture.hpp"

namespace appcore::components {
namespace {

using std::chrono::milliseconds;

class TapGuardsTest : public KitTest {};

TEST_F(TapGuardsTest, RoundedButtonIgnoresTapsWithinASecondOfTheLastTap) {
  struct Case {
    const char* name;
    std::vector<int> gaps;  // ms before each tap after the first
    std::vector<bool> runs;
  };
  // In the second row the ignored tap at 300 ms restarts the quiet second, so the tap at 900 ms is
  // only 600 ms later and is ignored too. The third row pins the limit: 999 is too early, 1000 is
  // enough.
  const Case cases[] = {
      {"double click", {120}, {true, false}},
      {"third click 600 ms after the ignored second", {300, 600}, {true, false, false}},
      {"1000 ms after the last click", {999, 1000}, {true, false, true}},
      {"slow taps", {1500, 2500}, {true, true, true}},
  };
  for (const auto& entry : cases) {
    TapThrottle throttle;  // a rebuilt button starts afresh: its first tap runs
    std::vector<bool> runs{throttle.tap()};
    for (const int gap : entry.gaps) {
      clock_->advance(milliseconds(gap));
      runs.push_back(throttle.tap());
    }
    EXPECT_EQ(runs, entry.runs) << entry.name;
  }
}

TEST_F(TapGuardsTest, BusyAreaIgnoresTapsUntilTheActionEndsAlsoByFailure) {
  QTimer gate;
  gate.setSingleShot(true);
  int runs = 0;
  const auto action = [&]() -> QCoro::Task<void> {
    ++runs;
    co_await qCoro(&gate, &QTimer::timeout);
    // Thrown after the wait, so the failure has to pass through the guard's own coroutine, which
    // frees the flag on the way to the handler.
    throw std::runtime_error("refused");
  };
  std::vector<std::string> failures;
  router::setUnhandledErrorHandler(
      [&failures](const std::string& what) { failures.push_back(what); });

  BusyGuard guard;
  EXPECT_TRUE(guard.run(action));
  EXPECT_FALSE(guard.run(action));
  EXPECT_EQ(runs, 1);
  gate.start(0);
  QElapsedTimer waited;
  waited.start();
  while (guard.busy() && waited.elapsed() < 2000) QCoreApplication::processEvents();
  EXPECT_FALSE(guard.busy());
  EXPECT_EQ(failures, std::vector<std::string>{"refused"});
  EXPECT_TRUE(guard.run([]() -> QCoro::Task<void> { co_return; }));
  // The handler refers to the local failures list, so it is removed before that list goes.
  router::setUnhandledErrorHandler({});
}

TEST_F(TapGuardsTest, ConnectPictureSwingsTwoSecondsRestsTwoAndStopsWithTheView) {
  std::vector<bool> phases;
  {
    ShakeCycle cycle;
    EXPECT_FALSE(cycle.swinging());
    cycle.start();
    cycle.start();
    for (int second = 0; second < 8; ++second) {
      phases.push_back(cycle.swinging());
      clock_->advance(milliseconds(1000));
    }
    // Flips at 2, 4, 6 and 8 s, and still one timer: the second start added none.
    EXPECT_EQ(clock_->pending(), 1u);
  }
  EXPECT_EQ(phases, (std::vector<bool>{true, true, false, false, true, true, false, false}));
  EXPECT_EQ(clock_->pending(), 0u);  // the view went: its clock is released
  clock_->advance(milliseconds(5000));
}

}  // namespace
}  // namespace appcore::components
