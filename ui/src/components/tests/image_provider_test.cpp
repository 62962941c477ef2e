/*
 * Renders pictures through the static render call, which needs no engine, and checks the resulting
 * pixels. One test walks a list of assets so that one that does not load fails by its name; the
 * other takes the settings after the question mark one at a time.
 */
#include <QDirIterator>

#include "components/image/tinted_image_provider.hpp"
#include "kit_fixture.hpp"

namespace appcore::components {
namespace {

TEST(TintedImages, EveryNamedPictureIsInTheResources) {
  const char* const names[] = {"svg/common_icon_eye_line.svg",
                               "svg/common_icon_eye_off_line.svg",
                               "svg/home_bg_power.svg",
                               "svg/home_bg_power_unconnect.svg",
                               "svg/home_icon_smart_2.svg",
                               "svg/sign_up_password_icon.svg",
                               "svg/sign_up_verification_code_icon.svg",
                               "svg/sign_up_email_icon.svg",
                               "svg/login_icon_no_available.svg",
                               "svg/forgot_password_bg.svg",
                               "svg/login_limited_bg_top.svg",
                               "svg/setting_icon_languages_new.svg",
                               "svg/setting_icon_feedback_new.svg",
                               "svg/suerneme.svg",
                               "svg/common_arrow_right.svg",
                               "svg/icon_img_error.svg",
                               "images/home_icon_logo.png",
                               "images/common_logo.png"};
  for (const char* name : names) {
    // A default QSize is invalid and so names no size; a null image means the asset did not load.
    const QImage image = TintedImageProvider::render(QStringLiteral("assets/") + name, {});
    EXPECT_FALSE(image.isNull()) << name;
  }
}

TEST(TintedImages, TintRecoloursCircleClipsMirrorFlips) {
  const QString arrow = QStringLiteral("assets/svg/common_arrow_right.svg");
  // The height of 0 is filled in from the width: 24 by 0 gives 24 by 24 for this picture.
  const QImage plain = TintedImageProvider::render(arrow, QSize(24, 0));
  ASSERT_EQ(plain.size(), QSize(24, 24));

  // The tint reads as alpha ff, red 1a, green ad and blue 19. Half-transparent edge pixels are
  // left out of the comparison, as blending may round their colour.
  const QImage tinted = TintedImageProvider::render(arrow + "?tint=ff1aad19", QSize(48, 48));
  int painted = 0;
  for (int y = 0; y < tinted.height(); ++y) {
    for (int x = 0; x < tinted.width(); ++x) {
      const QColor pixel = tinted.pixelColor(x, y);
      if (pixel.alpha() == 255) {
        ++painted;
        EXPECT_EQ(pixel.rgb(), QColor(0x1a, 0xad, 0x19).rgb());
      }
    }
  }
  // Without this the loop would also pass on a picture with no opaque pixel.
  EXPECT_GT(painted, 0);

  // The arrow points right: its tip lies in the right half, mirrored in the left.
  const auto rightHeavy = [](const QImage& image) {
    // Each half is weighed by its summed alpha; at width 24, columns 0 to 11 are left and 12 to 23
    // right.
    long left = 0, right = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        (x < image.width() / 2 ? left : right) += image.pixelColor(x, y).alpha();
      }
    }
    return right > left;
  };
  EXPECT_TRUE(rightHeavy(plain));
  EXPECT_FALSE(rightHeavy(TintedImageProvider::render(arrow + "?mirror=1", QSize(24, 24))));

  const QImage circle =
      TintedImageProvider::render(QStringLiteral("assets/svg/suerneme.svg?circle=1"), {22, 22});
  EXPECT_EQ(circle.pixelColor(0, 0).alpha(), 0);  // the square picture's corner is cut off
  EXPECT_EQ(circle.pixelColor(11, 11).alpha(), 255);
  EXPECT_TRUE(TintedImageProvider::render(QStringLiteral("assets/svg/none.svg"), {}).isNull());
}

}  // namespace
}  // namespace appcore::components
