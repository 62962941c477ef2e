/*
 * Builds a QMessageBox from an Alert, runs it modally and turns the clicked button into a response
 * number. The pointers kept in `added` link the two ends: their index is the button's position in
 * the alert, which the box's layout need not keep.
 */
#include "AppleExtensionQt/qt_alert_presenter.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace zyvra::apple_extension {
namespace {

QMessageBox::Icon iconFor(AlertStyle style) {
  switch (style) {
    case AlertStyle::warning:
      return QMessageBox::Warning;
    case AlertStyle::informational:
      return QMessageBox::Information;
    case AlertStyle::critical:
      return QMessageBox::Critical;
  }
  // Catches a value that matches no case above.
  return QMessageBox::Warning;
}

QMessageBox::ButtonRole roleFor(std::size_t index) {
  if (index == 0) return QMessageBox::AcceptRole;
  if (index == 1) return QMessageBox::RejectRole;
  return QMessageBox::ActionRole;
}

}  // namespace

ModalResponse QtAlertPresenter::runModal(const Alert& alert) {
  // A parent destroyed in the meantime reads as null here, and the box then opens without one.
  QMessageBox box(parent_.data());
  box.setIcon(iconFor(alert.alertStyle));
  box.setText(QString::fromStdString(alert.messageText));
  box.setInformativeText(QString::fromStdString(alert.informativeText));
  std::vector<QAbstractButton*> added;
  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    added.push_back(box.addButton(QString::fromStdString(alert.buttons[i]), roleFor(i)));
  }
  // An alert always has a button to answer with.
  if (added.empty()) added.push_back(box.addButton(QMessageBox::Ok));
  if (auto* first = qobject_cast<QPushButton*>(added.front())) box.setDefaultButton(first);
  if (added.size() > 1) box.setEscapeButton(added[1]);
  box.exec();
  const QAbstractButton* clicked = box.clickedButton();
  for (std::size_t i = 0; i < added.size(); ++i) {
    // A click on the third button matches at i = 2 and returns kAlertFirstButtonReturn + 2.
    if (added[i] == clicked) return kAlertFirstButtonReturn + static_cast<ModalResponse>(i);
  }
  return kModalResponseCancel;
}

}  // namespace zyvra::apple_extension
