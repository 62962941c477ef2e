/*
 * Checks the label settings after each constructor, and again after they were changed by hand and
 * didInitialize was called.
 */
#include "AppleExtensionQt/ns_label.hpp"

#include <gtest/gtest.h>

namespace zyvra::apple_extension {
namespace {

void expectLabelSettings(const QLabel& label) {
  EXPECT_EQ(label.frameShape(), QFrame::NoFrame);
  EXPECT_FALSE(label.autoFillBackground());
  EXPECT_FALSE(label.textInteractionFlags() & Qt::TextEditable);
  EXPECT_FALSE(label.textInteractionFlags() &
               (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard));
}

TEST(NSLabel, EitherConstructorAndDidInitializeGiveALabel) {
  NSLabel plain;
  expectLabelSettings(plain);
  NSLabel framed(QRect(3, 4, 50, 20));
  expectLabelSettings(framed);
  EXPECT_EQ(framed.geometry(), QRect(3, 4, 50, 20));

  // Turns every setting the wrong way first. TextEditorInteraction includes editing and selection
  // by mouse and keyboard, so each flag that didInitialize clears is set before the call.
  framed.setFrameShape(QFrame::Box);
  framed.setAutoFillBackground(true);
  framed.setTextInteractionFlags(Qt::TextEditorInteraction);
  framed.didInitialize();
  expectLabelSettings(framed);
}

}  // namespace
}  // namespace zyvra::apple_extension
