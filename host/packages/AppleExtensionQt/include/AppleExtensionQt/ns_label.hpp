#pragma once

#include <QLabel>
#include <QRect>

namespace zyvra::apple_extension {

// A text label: no frame, no background of its own, neither editable nor selectable.
class NSLabel : public QLabel {
 public:
  explicit NSLabel(QWidget* parent = nullptr);
  explicit NSLabel(const QRect& frame, QWidget* parent = nullptr);

  // Applies the label settings again, in their order: frame, background, editing, selection.
  void didInitialize();
};

}  // namespace zyvra::apple_extension
