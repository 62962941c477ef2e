/*
 * Renders DrawnImage values with toImage at a chosen pixel ratio, or draws text straight onto a
 * canvas, and judges the outcome by alpha and colour. Nothing is compared with stored pictures, so
 * the letter checks use tolerances that allow for different fonts. The fonts derive from
 * QGuiApplication's, so an application object has to exist before the tests run.
 */
#include "StatusView/image_drawing.hpp"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QGuiApplication>
#include <cmath>

namespace zyvra::runner {
namespace {

// A pixel size, unlike a point size, does not vary with the screen's resolution, so the expected
// measures hold on every desktop.
QFont boldSystemFont(int pixels) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(pixels);
  font.setBold(true);
  return font;
}

struct Ink {
  int count = 0;
  double sumX = 0, sumY = 0;
  QRect box;
};

// Pixels whose alpha is at most `alpha`, inside the circle of radius `radius` about the centre.
Ink clearInside(const QImage& image, double radius, int alpha = 10) {
  Ink ink;
  const double cx = image.width() / 2.0, cy = image.height() / 2.0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // The added 0.5 measures from the middle of the pixel, which keeps the circle symmetric
      // about the image's centre.
      if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) >= radius) continue;
      if (image.pixelColor(x, y).alpha() > alpha) continue;
      ++ink.count;
      ink.sumX += x;
      ink.sumY += y;
      // The box starts as a null QRect, and uniting with a null rectangle gives the other one, so
      // the first hit sets the box and later hits extend it.
      ink.box |= QRect(x, y, 1, 1);
    }
  }
  return ink;
}

TEST(ImageDrawingTest, ADiscIsTransparentOutsideItsCircleAtEveryScale) {
  const DrawnImage disc = DrawnImage::image(100, Qt::white);
  EXPECT_EQ(disc.size(), QSizeF(100, 100));
  for (qreal ratio : {1.0, 3.0}) {
    const QImage image = disc.toImage(ratio);
    ASSERT_EQ(image.size(), QSize(100, 100) * ratio);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(image.pixelColor(image.width() - 1, image.height() - 1).alpha(), 0);
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), QColor(Qt::white));
    // Just inside and just outside the edge at the top.
    EXPECT_EQ(image.pixelColor(image.width() / 2, static_cast<int>(2 * ratio)).alpha(), 255);
    // At ratio 1 this pixel lies about 56 units from the centre, beyond the radius of 50 although
    // inside the square.
    EXPECT_EQ(image.pixelColor(static_cast<int>(10 * ratio), static_cast<int>(10 * ratio)).alpha(),
              0);
    // Stopping at 48 of 50 units leaves out the antialiased rim, whose partly clear pixels are no
    // holes.
    EXPECT_EQ(clearInside(image, 48 * ratio).count, 0);
  }
}

TEST(ImageDrawingTest, TheCutOutOfJapanLeavesTheLettersAsCentredHoles) {
  const auto badge = DrawnImage::image(100, Qt::white).cutout("JP", Qt::white, boldSystemFont(50));
  ASSERT_TRUE(badge.has_value());
  EXPECT_EQ(badge->size(), QSizeF(100, 100));
  const QImage image = badge->toImage(2.0);
  // At ratio 2 the disc has a radius of 100 pixels about (100, 100), so 90 stays clear of the soft
  // edge and finds just the letters.
  const Ink holes = clearInside(image, 90);
  ASSERT_GT(holes.count, 400);
  EXPECT_NEAR(holes.sumX / holes.count, 100, 12);
  EXPECT_NEAR(holes.sumY / holes.count, 100, 12);
  // Two letters side by side, wider than tall, and the white around them is untouched.
  EXPECT_GT(holes.box.width(), holes.box.height());
  EXPECT_EQ(image.pixelColor(100, 10), QColor(Qt::white));
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
}

TEST(ImageDrawingTest, TheCutOutOfAnEmptyTextIsTheReceiverUnchanged) {
  const DrawnImage disc = DrawnImage::image(100, Qt::white);
  const auto cut = disc.cutout("", Qt::white, boldSystemFont(50));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->toImage(1.0), disc.toImage(1.0));
}

TEST(ImageDrawingTest, ATwoLineTextImageMeasuresBothLinesAndCentresEach) {
  const QFont font = boldSystemFont(20);
  const DrawnImage text = DrawnImage::image("I\nWWWWW", Qt::black, font);
  const QFontMetricsF metrics(font);
  EXPECT_NEAR(text.size().width(), metrics.horizontalAdvance("WWWWW"), 1.0);
  EXPECT_GE(text.size().height(), 2 * metrics.height() - 1);
  const QImage image = text.toImage(1.0);
  // The short first line's ink sits in the middle of the upper half.
  double sum = 0;
  int count = 0;
  for (int y = 0; y < image.height() / 2; ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y).alpha() > 128) {
        sum += x;
        ++count;
      }
    }
  }
  ASSERT_GT(count, 0);
  // Left-aligned text would put the narrow "I" near x = 0, far outside the 3 pixels allowed around
  // the middle.
  EXPECT_NEAR(sum / count, image.width() / 2.0, 3.0);
}

TEST(ImageDrawingTest, RoundedRectangleAndPlainTextDrawing) {
  const QImage rounded = DrawnImage::image(QSizeF(40, 20), 8, Qt::red).toImage(1.0);
  EXPECT_EQ(rounded.size(), QSize(40, 20));
  EXPECT_EQ(rounded.pixelColor(0, 0).alpha(), 0);  // the corner is rounded off
  EXPECT_EQ(rounded.pixelColor(20, 10), QColor(Qt::red));

  QImage canvas(120, 40, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    // The painter lives in its own block so that it has finished with the canvas before the pixels
    // are read.
    QPainter painter(&canvas);
    drawText(painter, "Hello", QRectF(0, 0, 120, 40));  // no attributes: default font, black
  }
  int black = 0;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      const QColor c = canvas.pixelColor(x, y);
      // Fainter pixels are the antialiased edges of the letters and are left out of the colour
      // check.
      if (c.alpha() > 128) {
        EXPECT_LT(c.red() + c.green() + c.blue(), 30);
        ++black;
      }
    }
  }
  EXPECT_GT(black, 20);
}

}  // namespace
}  // namespace zyvra::runner
