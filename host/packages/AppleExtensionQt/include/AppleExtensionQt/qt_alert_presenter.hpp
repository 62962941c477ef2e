#pragma once

#include <QPointer>
#include <QWidget>

#include "AppleExtension/alert.hpp"

namespace zyvra::apple_extension {

// Alerts as Qt message boxes. The first button is the default one, the second the one Escape
// presses; the response follows the order the buttons were added in, whatever order the
// platform's button layout shows them in.
class QtAlertPresenter : public AlertPresenter {
 public:
  explicit QtAlertPresenter(QWidget* parent = nullptr) : parent_(parent) {}
  ModalResponse runModal(const Alert& alert) override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace zyvra::apple_extension
