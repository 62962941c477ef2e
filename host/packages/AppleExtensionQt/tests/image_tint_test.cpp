/*
 * Tints a small known glyph, once as an image and once as an icon of two sizes, and checks color,
 * alpha and size of the result as well as that the source is unchanged.
 */
#include "AppleExtensionQt/image_tint.hpp"

#include <gtest/gtest.h>

#include <QPixmap>

namespace zyvra::apple_extension {
namespace {

// 8x6: the left half transparent, the right half black, one pixel of it half transparent.
QImage glyph() {
  QImage image(8, 6, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  for (int y = 0; y < 6; ++y) {
    for (int x = 4; x < 8; ++x) image.setPixelColor(x, y, QColor(0, 0, 0, 255));
  }
  image.setPixelColor(5, 2, QColor(0, 0, 0, 128));
  return image;
}

TEST(ImageTint, KeepsSizeAndTransparencyAndLeavesTheReceiver) {
  const QImage original = glyph();
  // A deep copy: if tint wrote into pixels shared with `original`, the comparison below would show
  // it.
  const QImage before = original.copy();
  const QImage tinted = tint(original, QColor(255, 0, 0));
  EXPECT_EQ(tinted.size(), original.size());
  EXPECT_EQ(original, before);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      const QColor got = tinted.pixelColor(x, y);
      const int alpha = original.pixelColor(x, y).alpha();
      // The tint works in premultiplied alpha, where rounding may shift a value by one.
      EXPECT_NEAR(got.alpha(), alpha, 1) << x << "," << y;
      // A fully transparent pixel has no color to compare. rgb() leaves the alpha out, so the
      // half-transparent pixel at (5, 2) must equal plain red too.
      if (alpha > 0) {
        EXPECT_EQ(got.rgb(), QColor(255, 0, 0).rgb()) << x << "," << y;
      }
    }
  }
  // A half-transparent color halves the ink's alpha.
  EXPECT_NEAR(tint(original, QColor(0, 0, 255, 128)).pixelColor(6, 1).alpha(), 128, 1);
}

TEST(ImageTint, TintedIconIsNoMaskWhileTheReceiverStaysOne) {
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(glyph()));
  icon.addPixmap(QPixmap::fromImage(glyph().scaled(16, 12)));
  icon.setIsMask(true);
  const QIcon tinted = tint(icon, QColor(0, 128, 0));
  EXPECT_TRUE(icon.isMask());
  EXPECT_FALSE(tinted.isMask());
  EXPECT_EQ(tinted.availableSizes(), icon.availableSizes());
  const QImage big = tinted.pixmap(QSize(16, 12)).toImage();
  // At 16x12 the glyph is doubled and its ink starts at x = 8, so (12, 6) is ink and (1, 1) is
  // transparent.
  EXPECT_EQ(big.pixelColor(12, 6).rgb(), QColor(0, 128, 0).rgb());
  EXPECT_EQ(big.pixelColor(1, 1).alpha(), 0);
}

}  // namespace
}  // namespace zyvra::apple_extension
