/*
 * Drives the dialog, loading and toast helpers against a fresh DialogOverlay and checks what stays
 * open, what closes first and which log lines appear. Tests play the user by calling maskTapped,
 * backRequest and pressButton. Coroutines that resume through the Qt event loop need processEvents
 * before their results can be checked, while toast time moves only when the fake clock is
 * advanced.
 */
#include <QCoroSignal>
#include <QSignalSpy>
#include <QTimer>

#include "kit_fixture.hpp"
#include "qt_test_env.hpp"
#include "router/app_pages.hpp"
#include "router/router.hpp"

namespace appcore::components {
namespace {

// Registered from a static initialiser, so it is in place before the tests run; googletest takes
// ownership of the pointer and deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

using Lines = std::vector<std::string>;

class DialogUtilsTest : public KitTest {
 protected:
  void run(QCoro::Task<void> task) {
    // Runs the task to its end and turns a failure into a test failure; the error is read only
    // when there is one, since the streamed part is skipped on success.
    const auto result = appcore::testing::attempt(std::move(task));
    EXPECT_TRUE(result.has_value()) << result.error();
  }
  // What is open, bottom to top, the loading indicator last: "custom:notice", "info", "loading".
  std::vector<std::string> open() const {
    std::vector<std::string> names;
    for (const auto& entry : overlay_.entries()) {
      const auto kind = entry.request.kind;
      std::string name = kind == DialogKind::info      ? "info"
                         : kind == DialogKind::confirm ? "confirm"
                                                       : "custom";
      if (kind == DialogKind::custom) {
        name += ":" + entry.request.view["component"].toString().toStdString();
      }
      names.push_back(name);
    }
    if (overlay_.loadingVisible()) names.push_back("loading");
    return names;
  }
  // Stays stopped until a test starts it, so an action awaiting its timeout remains suspended for
  // as long as the test wants.
  QTimer gate_;
  int topId() const { return overlay_.entries().back().id; }
  void showCustom(const char* name, DialogOptions options = {}) {
    DialogUtils::showDialog(DialogView{name, {}}, std::move(options));
  }
  void showNotice() {
    showCustom("NotAvailableUseView",
               {false, false, nullptr, std::string(DialogUtils::kNotAvailableTag)});
  }
  void processEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
};

TEST_F(DialogUtilsTest, UntaggedDismissalsCloseLoadingFirstThenTheNewestDialog) {
  showCustom("A");
  showCustom("B");
  auto loading = DialogUtils::showLoading();
  EXPECT_EQ(overlay_.loadingMessage(), "Loading...");
  EXPECT_EQ(open(), (std::vector<std::string>{"custom:A", "custom:B", "loading"}));
  run(DialogUtils::dismissDialog());
  EXPECT_EQ(open(), (std::vector<std::string>{"custom:A", "custom:B"}));
  run(DialogUtils::dismissDialog());
  EXPECT_EQ(open(), (std::vector<std::string>{"custom:A"}));
  run(DialogUtils::dismissDialog());
  run(DialogUtils::dismissDialog());  // nothing open: only the line
  EXPECT_TRUE(open().empty());
  // Four dismissal lines for three closings: the call with nothing open is logged too, and null
  // stands for the absent tag.
  EXPECT_EQ(logLines(), (Lines{"---showDialog", "---showDialog", "---showLoading",
                               "---dismissDialog----null", "---dismissDialog----null",
                               "---dismissDialog----null", "---dismissDialog----null"}));
}

TEST_F(DialogUtilsTest, TaggedDismissalAndTheNotRealFlags) {
  showCustom("Tagged", {std::nullopt, std::nullopt, nullptr, std::string("t")});
  showCustom("Plain");
  run(DialogUtils::dismissDialog("t"));
  EXPECT_EQ(open(), (std::vector<std::string>{"custom:Plain"}));

  // With false as the second argument the pair leaves Plain open and adds no log line, so the log
  // still ends with the tagged dismissal.
  auto hidden = DialogUtils::showLoading(std::nullopt, false);
  run(DialogUtils::dismissDialog(std::nullopt, false));
  EXPECT_EQ(open(), (std::vector<std::string>{"custom:Plain"}));
  EXPECT_EQ(logLines(), (Lines{"---showDialog", "---showDialog", "---dismissDialog----t"}));
}

TEST_F(DialogUtilsTest, ShowLoadingEndsWhenTheIndicatorCloses) {
  bool ended = false;
  // The flag is a parameter, not a capture: parameters are copied into the coroutine frame, while
  // captures live in the temporary lambda object, which is gone after this statement although the
  // coroutine is still suspended.
  auto waiter = [](bool* flag) -> QCoro::Task<void> {
    co_await DialogUtils::showLoading(QStringLiteral("Wait"));
    *flag = true;
  }(&ended);
  processEvents();
  EXPECT_FALSE(ended);
  EXPECT_EQ(overlay_.loadingMessage(), "Wait");
  EXPECT_TRUE(overlay_.maskVisible());
  overlay_.maskTapped();  // the indicator ignores the mask
  EXPECT_TRUE(overlay_.loadingVisible());
  EXPECT_TRUE(overlay_.backRequest());  // and closes on back
  processEvents();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(overlay_.maskVisible());
}

// Two indicators closed before the loop turns: each wait ends once, and its frame is gone when
// the second closing is delivered; a wait begun after them goes on.
TEST_F(DialogUtilsTest, EachWaitEndsOnceWhenIndicatorsCloseTwiceInOneTurn) {
  int ends[3] = {0, 0, 0};
  const auto waiter = [](int* count) -> QCoro::Task<void> {
    co_await DialogUtils::showLoading();
    ++*count;
  };
  auto first = waiter(&ends[0]);
  EXPECT_TRUE(overlay_.backRequest());
  auto second = waiter(&ends[1]);
  EXPECT_TRUE(overlay_.backRequest());
  auto third = waiter(&ends[2]);
  processEvents();
  // A closing meant for an earlier wait must not end the third one: the counts read 1, 1, 0 until
  // its own indicator closes.
  EXPECT_EQ(ends[0], 1);
  EXPECT_EQ(ends[1], 1);
  EXPECT_EQ(ends[2], 0);
  EXPECT_TRUE(overlay_.loadingVisible());
  EXPECT_TRUE(overlay_.backRequest());
  processEvents();
  EXPECT_EQ(ends[2], 1);
}

TEST_F(DialogUtilsTest, ALoadingIndicatorClosesWithThePageThatShowedIt) {
  router::Router router(router::AppPages::routes());
  router::Router::setCurrent(&router);
  router.toNamed("/main");
  auto onMain = DialogUtils::showLoading();
  router.toNamed("/account");
  router.back();  // a page above the main one closing leaves the main page's indicator
  EXPECT_TRUE(overlay_.loadingVisible());
  run(DialogUtils::dismissDialog());

  router.toNamed("/account");
  auto onAccount = DialogUtils::showLoading();
  router.toNamed("/changePassword");
  router.back();  // the page above it closing leaves it too
  EXPECT_TRUE(overlay_.loadingVisible());
  // Takes /account off the stack, and with it the indicator and the mask, without any dismissal
  // call.
  router.popUntil("/main");  // as a forced sign-out does
  EXPECT_FALSE(overlay_.loadingVisible());
  EXPECT_FALSE(overlay_.maskVisible());
  // The router is a local, so the global pointer to it is cleared before it goes out of scope.
  router::Router::setCurrent(nullptr);
}

TEST_F(DialogUtilsTest, BackAndMaskPerKind) {
  struct Case {
    const char* name;
    std::function<void()> show;
    bool closesOnBack;
    bool closesOnMask;
  };
  const Case cases[] = {
      {"custom, unset flags", [this] { showCustom("C"); }, true, true},
      {"custom, both false",
       [this] {
         showCustom("C", {false, false, nullptr, {}});
       },
       false, false},
      {"info", [] { DialogUtils::showInfoDialog("text"); }, true, false},
      {"confirm",
       [] {
         DialogUtils::showConfirmDialog([]() -> QCoro::Task<void> { co_return; },
                                        []() -> QCoro::Task<void> { co_return; }, "q");
       },
       true, false},
  };
  // The mask is tried first and back only on a dialog that survived it: the first row ends at the
  // mask, the second needs the dismissal loop, and the last two close on back.
  for (const auto& entry : cases) {
    entry.show();
    overlay_.maskTapped();
    EXPECT_EQ(overlay_.entries().empty(), entry.closesOnMask) << entry.name;
    if (!overlay_.entries().empty()) {
      EXPECT_TRUE(overlay_.backRequest()) << entry.name;  // swallowed either way
      EXPECT_EQ(overlay_.entries().empty(), entry.closesOnBack) << entry.name;
    }
    while (!overlay_.entries().empty()) run(DialogUtils::dismissDialog());
  }
  EXPECT_FALSE(overlay_.backRequest());  // nothing open: the page's back
}

TEST_F(DialogUtilsTest, OnCloseRunsOnceWhateverClosedIt) {
  int closed = 0;
  showCustom("C", {std::nullopt, std::nullopt, [&closed] { ++closed; }, {}});
  overlay_.maskTapped();
  // The mask has already closed the dialog and run the callback; this dismissal finds nothing
  // open, so the count stays at 1.
  run(DialogUtils::dismissDialog());
  EXPECT_EQ(closed, 1);
}

TEST_F(DialogUtilsTest, InfoButtonClosesUpToThreeOverlaysThenRunsOnPressed) {
  showCustom("Under");
  auto loading = DialogUtils::showLoading();
  std::vector<std::string> seenWhenPressed;
  DialogUtils::showInfoDialog("Done", QStringLiteral(""), std::nullopt,
                              [&] { seenWhenPressed = open(); });
  EXPECT_EQ(overlay_.entries().back().request.view["btnStr"].toString(), "Ok");
  // Under, the indicator and the info dialog make three overlays, and the button sends the three
  // untagged dismissals checked in the log below.
  overlay_.pressButton(topId(), 0);
  processEvents();
  EXPECT_TRUE(open().empty());
  EXPECT_TRUE(seenWhenPressed.empty());  // onPressed came last
  const Lines lines = logLines();
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines(3, "---dismissDialog----null")));

  bool pressed = false;
  DialogUtils::showInfoDialog("Back", std::nullopt, std::nullopt, [&pressed] { pressed = true; });
  EXPECT_TRUE(overlay_.backRequest());
  EXPECT_FALSE(pressed);
  EXPECT_TRUE(open().empty());
}

TEST_F(DialogUtilsTest, TheNoticeSurvivesMaskEscapeAndAnInfoDialogAbove) {
  showNotice();
  overlay_.maskTapped();
  EXPECT_TRUE(overlay_.backRequest());
  EXPECT_EQ(open(), (std::vector<std::string>{"custom:NotAvailableUseView"}));

  bool pressed = false;
  DialogUtils::showInfoDialog("Network error", std::nullopt, std::nullopt,
                              [&pressed] { pressed = true; });
  overlay_.pressButton(topId(), 0);
  processEvents();
  EXPECT_TRUE(pressed);
  EXPECT_EQ(open(), (std::vector<std::string>{"custom:NotAvailableUseView"}));

  run(DialogUtils::dismissDialog(std::string(DialogUtils::kNotAvailableTag)));
  EXPECT_TRUE(open().empty());
}

// Runs until the gate's timer fires: the test opens it with gate.start(0).
QCoro::Task<void> slowAction(QTimer* gate, int* runs) {
  // Counted before the suspension, so the number tells that the action started, not that it
  // finished.
  ++*runs;
  co_await qCoro(gate, &QTimer::timeout);
}

TEST_F(DialogUtilsTest, ConfirmButtonsRunTheirOperationOnceWhileBusy) {
  int left = 0;
  int right = 0;
  DialogUtils::showConfirmDialog(
      [&left]() -> QCoro::Task<void> {
        ++left;
        co_return;
      },
      [this, &right]() { return slowAction(&gate_, &right); }, "Sure?");
  const auto& view = overlay_.entries().back().request.view;
  EXPECT_EQ(view["btnStrLeft"].toString(), "Cancel");
  EXPECT_EQ(view["btnStrRight"].toString(), "Confirm");
  // Read once, so both presses name the same dialog even if the first has already closed it.
  const int id = topId();
  overlay_.pressButton(id, 1);
  overlay_.pressButton(id, 1);
  EXPECT_EQ(right, 1);
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(open().empty());

  // A dialog whose confirm is still running behind a second one on top.
  showCustom("Under");
  int slow = 0;
  DialogUtils::showConfirmDialog([]() -> QCoro::Task<void> { co_return; },
                                 [this, &slow]() { return slowAction(&gate_, &slow); }, "Again?");
  auto& entry = overlay_.entries().back();
  // Copied out before the press, since the entry may be gone once the dialog closes; index 1 is
  // the right button.
  auto guard = entry.guards[1];
  overlay_.pressButton(entry.id, 1);
  EXPECT_TRUE(guard->busy());
  EXPECT_FALSE(guard->run([]() -> QCoro::Task<void> { co_return; }));
  EXPECT_EQ(slow, 1);
  // One timeout is enough: it also ends the first dialog's confirm action, which is still waiting
  // on the same gate.
  gate_.setSingleShot(true);
  gate_.start(0);
  // Polls until the guard is free, but gives up after two seconds so that a stuck guard fails the
  // check below instead of hanging the run.
  QElapsedTimer waited;
  waited.start();
  while (guard->busy() && waited.elapsed() < 2000) processEvents();
  EXPECT_FALSE(guard->busy());
  EXPECT_EQ(open(), (std::vector<std::string>{"custom:Under"}));
}

TEST_F(DialogUtilsTest, RemoveConfirmListsNamesAndItsCancelWritesTwoLines) {
  bool confirmed = false;
  DialogUtils::showRemoveConfirmDialog({{"Mac"}, {"Phone"}, {"Pad"}},
                                       [&confirmed]() -> QCoro::Task<void> {
                                         confirmed = true;
                                         co_return;
                                       });
  const auto& view = overlay_.entries().back().request.view;
  EXPECT_EQ(view["contentComponent"].toString(), "RemoveDevicesContent");
  const auto properties = view["contentProperties"].toMap();
  EXPECT_EQ(properties["tips"].toString().toStdString(),
            "Are you sure to remove the following devices\uff1a");
  EXPECT_EQ(properties["names"].toStringList(), (QStringList{"Mac", "Phone", "Pad"}));
  overlay_.pressButton(topId(), 0);
  processEvents();
  EXPECT_FALSE(confirmed);
  EXPECT_TRUE(open().empty());
  // Cancel sends two untagged dismissals: the first closes the dialog, the second finds nothing
  // open and is logged all the same. Opening this dialog writes no line.
  EXPECT_EQ(logLines(), (Lines(2, "---dismissDialog----null")));
}

TEST_F(DialogUtilsTest, OfTwoToastsTheSecondShowsForTwoSeconds) {
  QSignalSpy changes(&overlay_, &DialogOverlay::toastChanged);
  ToastUtils::show("first");
  clock_->advance(std::chrono::milliseconds(1500));
  ToastUtils::show("second");
  EXPECT_EQ(overlay_.toastText(), "second");
  // The second toast starts at 1500 ms and is due at 3500. This step reaches 3499, well past 2000,
  // where a surviving timer of the first toast would have hidden it.
  clock_->advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(overlay_.toastVisible());
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(overlay_.toastVisible());
  // Three changes: first shown, second shown, and one hiding.
  EXPECT_EQ(changes.count(), 3);
  EXPECT_EQ(clock_->pending(), 0u);
}

TEST_F(DialogUtilsTest, AToastDueAfterItsOverlayIsGoneDoesNothing) {
  {
    DialogOverlay shortLived;
    DialogUtils::setOverlay(&shortLived);
    ToastUtils::show("gone");
    // Switched back before the block ends, so DialogUtils is not left pointing at a destroyed
    // overlay.
    DialogUtils::setOverlay(&overlay_);
  }
  // Passes the moment the destroyed overlay's toast was due: nothing may touch that object or
  // change the overlay now installed.
  clock_->advance(DialogOverlay::kToastTime);
  EXPECT_FALSE(overlay_.toastVisible());
  EXPECT_EQ(clock_->pending(), 0u);
}

}  // namespace
}  // namespace appcore::components
