/*
 * Both constructors end in didInitialize, so a label starts with the same settings with or without
 * a frame rectangle.
 */
#include "AppleExtensionQt/ns_label.hpp"

namespace zyvra::apple_extension {

NSLabel::NSLabel(QWidget* parent) : QLabel(parent) { didInitialize(); }

NSLabel::NSLabel(const QRect& frame, QWidget* parent) : QLabel(parent) {
  setGeometry(frame);
  didInitialize();
}

void NSLabel::didInitialize() {
  setFrameShape(QFrame::NoFrame);
  setAutoFillBackground(false);
  // Clears single bits, so other flags such as link activation stay as they were.
  setTextInteractionFlags(textInteractionFlags() & ~Qt::TextEditable);
  setTextInteractionFlags(textInteractionFlags() &
                          ~(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard));
}

}  // namespace zyvra::apple_extension
