/*
 * Drives the About page's logic with a hand-moved clock and checks what reaches the fixture's
 * recorded dialogs, pushes, opened pages and update checks. The tap tests pin the exact tap and
 * the exact pause at which a run is completed or restarted.
 */
#include "page/about/about_logic.hpp"
#include "support_fixture.hpp"

namespace appcore::page::testing {
namespace {

// Registered while statics are initialised, hence before the tests run; the test framework takes
// ownership.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

using std::chrono::milliseconds;

class AboutTest : public SupportFixture {
 protected:
  // `count` taps, each `gap` after the previous one.
  void taps(AboutLogic& logic, int count, milliseconds gap = milliseconds(100)) {
    for (int i = 0; i < count; ++i) {
      // The clock moves before the tap, so a second batch continues the run of the first one.
      clock_->advance(gap);
      logic.tapLogo();
    }
  }
};

TEST_F(AboutTest, VersionLineFilledWhenReady) {
  AboutLogic logic;
  EXPECT_EQ(logic.version().toStdString(), "");
  logic.onReady();
  EXPECT_EQ(logic.version().toStdString(), "1.2.3");
}

TEST_F(AboutTest, ThirtyFirstQuickTapOffersTheLogAndConfirmOpensIt) {
  AboutLogic logic;
  taps(logic, 30);
  // Tap 1 sets the count to 0 and tap 30 brings it to 29; tap 31 reaches 30 and prompts.
  EXPECT_TRUE(dialogs.empty());
  taps(logic, 1);
  ASSERT_EQ(dialogs, (std::vector<std::string>{"version is 105,是否查看日志？"}));
  EXPECT_TRUE(pushes.empty());
  confirm();
  EXPECT_EQ(pushes, (std::vector<std::string>{"/log"}));
  // The run goes on from 0: 30 more quick taps make the next prompt.
  taps(logic, 29);
  EXPECT_EQ(dialogs.size(), 1u);
  taps(logic, 1);
  EXPECT_EQ(dialogs.size(), 2u);
}

TEST_F(AboutTest, PauseOf500RestartsTheRun499KeepsIt) {
  struct Case {
    milliseconds pause;
    int tapsAfter;
    bool prompt;
  };
  // Eleven taps leave the count at 10. After 499 ms the next tap makes 11 and 19 more make 30: a
  // prompt. After 500 ms the next tap sets 0, so 19 more reach only 19, while 30 more reach 30.
  for (const Case& c : {Case{milliseconds(499), 20, true}, Case{milliseconds(500), 20, false},
                        Case{milliseconds(500), 31, true}}) {
    dialogs.clear();
    AboutLogic logic;
    taps(logic, 11);
    clock_->advance(c.pause);
    logic.tapLogo();
    taps(logic, c.tapsAfter - 1);
    EXPECT_EQ(!dialogs.empty(), c.prompt) << c.pause.count() << " ms, " << c.tapsAfter;
  }
}

TEST_F(AboutTest, BuildNumberNotANumberShowsNothing) {
  buildNumber = "10a";
  AboutLogic logic;
  taps(logic, 31);
  EXPECT_TRUE(dialogs.empty());
  // The count is 0 although no dialog came up, because tapLogo resets it before it asks for the
  // build number.
  EXPECT_EQ(logic.tapCount(), 0);
}

TEST_F(AboutTest, TwoUpdateTapsWithinASecondCheckOnce) {
  AboutLogic logic;
  logic.clickUpdate();
  clock_->advance(milliseconds(999));
  logic.clickUpdate();
  EXPECT_EQ(updateChecks, 1);
  // Now 1999 ms after the accepted tap and 1000 ms after the dropped one.
  clock_->advance(milliseconds(1000));
  logic.clickUpdate();
  EXPECT_EQ(updateChecks, 2);
}

TEST_F(AboutTest, PolicyLinksOpenInTheBrowser) {
  AboutLogic logic;
  logic.showPrivacyPolicy();
  logic.showTermsService();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0], opened[1]);
}

}  // namespace
}  // namespace appcore::page::testing
