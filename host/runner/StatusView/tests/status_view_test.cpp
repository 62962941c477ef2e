/*
 * Drives StatusView through its public calls and checks both the state it reports and the pixels
 * of its tray image. ViewFixture forces a status item, a fixed ink and a given location
 * preference, so most tests do not depend on the desktop or on stored settings. On the main thread
 * setEnable has taken effect when it returns; from another thread it waits until events are
 * processed, which is why those tests wait or pump the event loop. View frames count from the
 * lower left, whereas the pixel helpers take points from the top left.
 */
#include "StatusView/status_view.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <atomic>
#include <cmath>
#include <thread>

#include "qt_wait.hpp"

namespace zyvra::runner {
namespace {

constexpr qreal kRatio = StatusView::kPixelRatio;
const QColor kInk(10, 20, 30);

// A view with a status item whatever the desktop offers, and the preference text given.
struct ViewFixture {
  std::optional<std::string> preference;
  std::shared_ptr<StatusView> view;

  explicit ViewFixture(std::optional<std::string> text = std::nullopt)
      : preference(std::move(text)) {
    StatusView::Options options;
    options.statusBarAvailable = true;
    // The closure reads the fixture's own field through `this`, so the fixture must stay in place
    // and outlive the view's use of it.
    options.locationPreference = [this] { return preference; };
    options.foreground = [] { return kInk; };
    view = StatusView::make(options);
  }
};

// The alpha of the tray image at a point of the view (top-left points), padding included.
int trayAlpha(const StatusView& view, QPointF point) {
  const QImage& image = view.trayImage();
  // The image is a square as wide as the view, so only the height is padded. For the 28 by 22 view
  // it has 56 pixels a side and the content takes 44, which leaves 6 above and below; point (6,
  // 16) then reads pixel (12, 38).
  const qreal padY = (image.height() - view.frame().height() * kRatio) / 2;
  return image
      .pixelColor(static_cast<int>(point.x() * kRatio), static_cast<int>(point.y() * kRatio + padY))
      .alpha();
}

// Pixels inside the badge's disc (top-left points: centre 6,16) that are see-through.
int clearPixelsInBadge(const StatusView& view) {
  int clear = 0;
  // Half a point is one pixel at ratio 2, so no pixel is skipped or counted twice. The centre
  // follows from the 12-point badge at the lower left: 22 - 6 = 16 from the top. The radius of 4.5
  // stays inside the disc's 6 and so away from its edge.
  for (qreal y = 12; y <= 20; y += 0.5) {
    for (qreal x = 2; x <= 10; x += 0.5) {
      // The limit of 40 rather than 0 still counts letter pixels that antialiasing has left
      // slightly covered.
      if (std::hypot(x - 6, y - 16) < 4.5 && trayAlpha(view, {x, y}) < 40) ++clear;
    }
  }
  return clear;
}

int maxAlpha(const QImage& image) {
  int most = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) most = std::max(most, image.pixelColor(x, y).alpha());
  }
  return most;
}

// The preference names a country here, yet no badge may appear, because the view has not been
// enabled.
TEST(StatusViewTest, FreshViewIsTheDimmedIconWithoutBadgeOrDotAndTwentyEightWide) {
  ViewFixture fixture(R"({"countryCode":"JP"})");
  auto& view = *fixture.view;
  EXPECT_FALSE(view.isEnable());
  EXPECT_EQ(view.menuImageName(), "menu_icon");
  EXPECT_FALSE(view.countryCode().has_value());
  EXPECT_TRUE(view.isDotHidden());
  EXPECT_TRUE(view.isSpeedHidden());
  // Margin, icon and margin: 5 + 18 + 5 = 28. The icon is centred in the height, (22 - 18) / 2 =
  // 2.
  EXPECT_DOUBLE_EQ(view.statusItemLength(), 28.0);
  EXPECT_EQ(view.imageFrame(), QRectF(5, 2, 18, 18));
  // Padded square at two pixels a point, in the tray's ink, only dimmed.
  EXPECT_EQ(view.trayImage().size(), QSize(56, 56));
  // Dimming lowers the opacity and not the colour, so the strongest pixel has to stay below half.
  EXPECT_LT(maxAlpha(view.trayImage()), 128);
  EXPECT_EQ(view.statusMenu().title(), "StatusMenu");
}

TEST(StatusViewTest, EnablingWithJapanShowsTheCutOutBadgeAndTheDotThenDisablingClearsThem) {
  ViewFixture fixture(R"({"countryCode":"JP","name":"Tokyo"})");
  auto& view = *fixture.view;
  view.setEnable(true);
  EXPECT_EQ(view.menuImageName(), "menu_icon_cutout");
  EXPECT_EQ(view.countryCode(), "JP");
  EXPECT_FALSE(view.isDotHidden());
  EXPECT_EQ(maxAlpha(view.trayImage()), 255);
  // The letters are holes in the disc at the lower left; the disc is there around them.
  EXPECT_GT(clearPixelsInBadge(view), 10);
  // This point is 5 from the badge's centre: outside the 4.5 searched for letters but still within
  // the disc's radius of 6.
  EXPECT_EQ(trayAlpha(view, {6, 11}), 255);
  // The dot, top-left at (20.5, 1), in the theme colour.
  const QImage& image = view.trayImage();
  // The dot's top edge is 22 - 16 - 5 = 1 point down, so its centre is at (23, 3.5). Doubled and
  // with the 6 pixels of padding added, that is pixel (46, 13).
  const QColor dot = image.pixelColor(46, static_cast<int>(3.5 * kRatio + 6));
  // QColor::rgb() always reports an opaque colour, so the alpha needs a check of its own.
  EXPECT_EQ(dot.alpha(), 255);
  EXPECT_EQ(dot.rgb(), StatusView::themeColor().rgb());
  // A spot on the icon to the right of the badge, which ends at x = 12, and to the left of the
  // dot, which starts at 20.5, so it shows the icon's ink alone.
  const QColor ink =
      image.pixelColor(static_cast<int>(14 * kRatio), static_cast<int>(4 * kRatio + 6));
  EXPECT_EQ(ink.alpha(), 255);
  EXPECT_EQ(ink.rgb(), kInk.rgb());

  view.setEnable(false);
  EXPECT_EQ(view.menuImageName(), "menu_icon");
  EXPECT_FALSE(view.countryCode().has_value());
  EXPECT_TRUE(view.isDotHidden());
  // The plain icon has nothing at the centres of the badge and the dot, so full transparency
  // proves that both were removed from the image and not just from the state.
  EXPECT_EQ(trayAlpha(view, {6, 16}), 0);
  EXPECT_EQ(trayAlpha(view, {23, 3.5}), 0);
}

// An empty code is still a value: it selects the cut-out icon and draws the disc. Only a missing
// code leads back to the plain icon.
TEST(StatusViewTest, AnEmptyCountryCodeIsAFullDiscWithoutLetters) {
  ViewFixture fixture(R"({"countryCode":""})");
  auto& view = *fixture.view;
  view.setEnable(true);
  EXPECT_EQ(view.menuImageName(), "menu_icon_cutout");
  EXPECT_EQ(view.countryCode(), "");
  EXPECT_EQ(clearPixelsInBadge(view), 0);
  EXPECT_EQ(trayAlpha(view, {6, 16}), 255);
}

// The list covers no text, text that does not parse, JSON of the wrong shape and a code of the
// wrong type. None of them may throw or leave a badge behind.
TEST(StatusViewTest, EveryDefectOfTheLocationPreferenceGivesThePlainIcon) {
  const std::vector<std::optional<std::string>> defects = {std::nullopt,
                                                           "",
                                                           "null",
                                                           "[]",
                                                           "{}",
                                                           "not json",
                                                           R"({"countryCode":null})",
                                                           R"({"countryCode":5})",
                                                           R"({"name":"Tokyo"})",
                                                           R"("JP")"};
  for (const auto& defect : defects) {
    SCOPED_TRACE(defect.value_or("<missing>"));
    ViewFixture fixture(defect);
    fixture.view->setEnable(true);
    EXPECT_EQ(fixture.view->menuImageName(), "menu_icon");
    EXPECT_FALSE(fixture.view->countryCode().has_value());
    // The dot depends on the tunnel being on and not on the location, so it shows even with an
    // unusable preference.
    EXPECT_FALSE(fixture.view->isDotHidden());
    EXPECT_EQ(trayAlpha(*fixture.view, {6, 16}), 0);
  }
}

// Each pair sits on one side of a limit. Kilobytes are cut towards zero, so 1048575 gives 1023 and
// -5000 gives -4. The format is chosen from the byte count before rounding: one byte under 100 MB
// keeps two decimals and reads 100.00. GB begins at 1000 MB, not at 1024.
TEST(StatusViewTest, SpeedTexts) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "0KB/s"},
      {1023, "0KB/s"},
      {1048575, "1023KB/s"},
      {1048576, "1.00MB/s"},
      {104857600 - 1, "100.00MB/s"},
      {104857600, "100.0MB/s"},
      {1048576000 - 1, "1000.0MB/s"},
      {1048576000, "1.0GB/s"},
      {-5000, "-4KB/s"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(StatusView::formatSpeed(bytes).toStdString(), text) << bytes;
  }
}

TEST(StatusViewTest, TheReadOutIsAtLeastFiftyTwoWideSoIconAndLabelIsEightyTwo) {
  ViewFixture fixture;
  auto& view = *fixture.view;
  // A fresh view hides the read-out, so the test switches it on by hand and then refreshes to get
  // the new frames.
  view.setStatusLayoutForTesting(StatusView::StatusLayout::imageAndLabel, false);
  view.refreshStatusItem();
  // The icon with both margins takes 28, the gap 2 and the read-out its minimum of 52, so the
  // read-out starts at 30 and ends at 82, the view's right edge.
  EXPECT_DOUBLE_EQ(view.statusItemLength(), 82.0);
  EXPECT_EQ(view.speedContainerFrame(), QRectF(30, 0, 52, 22));
  // Upload at the top right, download at the bottom right, the arrows centred at the left.
  EXPECT_DOUBLE_EQ(view.uploadFrame().right(), 52.0);
  // With the origin at the lower left, QRectF's bottom(), which is y plus height, is the upper
  // edge on screen. The label frames are relative to the read-out and not to the view.
  EXPECT_DOUBLE_EQ(view.uploadFrame().bottom(), 22.0);
  EXPECT_DOUBLE_EQ(view.downloadFrame().right(), 52.0);
  EXPECT_DOUBLE_EQ(view.downloadFrame().y(), 0.0);
  EXPECT_DOUBLE_EQ(view.arrowFrame().x(), 0.0);
  EXPECT_NEAR(view.arrowFrame().center().y(), 11.0, 0.5);
  EXPECT_EQ(view.dotFrame(), QRectF(20.5, 16, 5, 5));

  const int before = view.refreshCount();
  view.updateSpeed(2048, 1048576);
  EXPECT_EQ(view.uploadText(), "2KB/s");
  EXPECT_EQ(view.downloadText(), "1.00MB/s");
  // Both texts changed, but they share one refresh.
  EXPECT_EQ(view.refreshCount(), before + 1);
  view.updateSpeed(2048, 1048576);  // unchanged texts: no render
  EXPECT_EQ(view.refreshCount(), before + 1);
}

// Hidden labels keep their old texts, so speed updates cost no render while nobody can see them.
TEST(StatusViewTest, SpeedUpdatesWhileTheReadOutIsHiddenChangeNothing) {
  ViewFixture fixture;
  auto& view = *fixture.view;
  const int before = view.refreshCount();
  view.updateSpeed(5'000'000, 7'000'000);
  EXPECT_EQ(view.uploadText(), "0KB/s");
  EXPECT_EQ(view.downloadText(), "0KB/s");
  EXPECT_EQ(view.refreshCount(), before);
  EXPECT_DOUBLE_EQ(view.statusItemLength(), 28.0);
}

TEST(StatusViewTest, EnableUpdatesFromOtherThreadsApplyInTheOrderTheyWereMade) {
  ViewFixture fixture(R"({"countryCode":"DE"})");
  auto view = fixture.view;
  const int before = view->refreshCount();
  constexpr int kCalls = 101;  // alternating, ending on true
  std::thread caller([view] {
    for (int i = 0; i < kCalls; ++i) view->setEnable(i % 2 == 0);
  });
  caller.join();
  // No events have been processed since the thread started, so an update applied by now would have
  // run on the calling thread.
  EXPECT_EQ(view->refreshCount(), before);  // nothing ran off the main thread
  // The exact count shows that updates are neither merged nor dropped: each of the 101 calls
  // causes its own refresh.
  ASSERT_TRUE(testing::waitUntil([&] { return view->refreshCount() == before + kCalls; }));
  EXPECT_TRUE(view->isEnable());
  EXPECT_EQ(view->countryCode(), "DE");
}

// A queued update must not keep the view alive. If it held a strong reference, the weak pointer
// would not have expired before the event loop ran.
TEST(StatusViewTest, AnUpdatePostedAfterTheViewWentIsDropped) {
  std::weak_ptr<StatusView> weak;
  {
    ViewFixture fixture;
    weak = fixture.view;
    auto view = fixture.view;
    std::thread([view] { view->setEnable(true); }).join();
  }
  EXPECT_TRUE(weak.expired());
  // Runs the update that is still queued, which now has to find the view gone and do nothing.
  QCoreApplication::processEvents();
}

// No foreground is passed here, so the view takes its ink from the application's palette.
TEST(StatusViewTest, TheIconIsInkedInThePalettesWindowTextAndFollowsItsChanges) {
  const QPalette original = QGuiApplication::palette();
  StatusView::Options options;
  options.statusBarAvailable = true;
  auto view = StatusView::make(options);
  view->setEnable(true);
  auto inkAt = [&] {
    return view->trayImage().pixelColor(static_cast<int>(14 * kRatio),
                                        static_cast<int>(4 * kRatio + 6));
  };
  EXPECT_EQ(inkAt().rgb(), original.windowText().color().rgb());
  QPalette changed = original;
  changed.setColor(QPalette::WindowText, QColor(200, 10, 10));
  QGuiApplication::setPalette(changed);
  // The repaint need not have happened when setPalette returns, so the test waits for the new
  // colour.
  EXPECT_TRUE(testing::waitUntil([&] { return inkAt().rgb() == QColor(200, 10, 10).rgb(); }));
  // The palette belongs to the whole process, and later tests would otherwise inherit the changed
  // ink.
  QGuiApplication::setPalette(original);
}

// State and length are worked out independently of the tray; only the painted image depends on a
// status item.
TEST(StatusViewTest, WithoutATrayTheViewStillLaysOutButPaintsNothing) {
  StatusView::Options options;
  options.statusBarAvailable = false;
  options.locationPreference = [] { return std::optional<std::string>(R"({"countryCode":"JP"})"); };
  auto view = StatusView::make(options);
  view->setEnable(true);
  EXPECT_EQ(view->statusItem(), nullptr);
  EXPECT_DOUBLE_EQ(view->statusItemLength(), 28.0);
  EXPECT_EQ(view->countryCode(), "JP");
  EXPECT_TRUE(view->trayImage().isNull());
}

}  // namespace
}  // namespace zyvra::runner
