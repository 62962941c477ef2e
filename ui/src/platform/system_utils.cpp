/*
 * Keeps two process-wide objects, the tray icon and a replaceable file chooser, behind static
 * functions. Picking images goes to the installed chooser when there is one and to QFileDialog
 * otherwise, with the same filters.
 */
#include "platform/system_utils.hpp"

#include <QFileDialog>
#include <QSystemTrayIcon>
#include <memory>

namespace appcore::platform {
namespace {
std::unique_ptr<QSystemTrayIcon>& tray() {
  static std::unique_ptr<QSystemTrayIcon> held;
  return held;
}
FileChooser& chooser() {
  static FileChooser held;
  return held;
}
}  // namespace

QSystemTrayIcon* SystemUtils::getTray() {
  if (!tray()) tray() = std::make_unique<QSystemTrayIcon>();
  return tray().get();
}

// Pointers from getTray dangle afterwards; the next getTray makes a new icon.
void SystemUtils::closeTray() {
  getTray()->hide();
  tray().reset();
}

QStringList MacClient::imageFilters() {
  return {QStringLiteral("JPEGs (*.jpg *.jpeg)"), QStringLiteral("PNGs (*.png)")};
}

QStringList MacClient::pickMultiImage(const QString& caption) {
  if (chooser()) return chooser()(caption, imageFilters());
  // The dialog takes its filters as one string: "JPEGs (*.jpg *.jpeg);;PNGs (*.png)".
  return QFileDialog::getOpenFileNames(nullptr, caption, QString(),
                                       imageFilters().join(QStringLiteral(";;")));
}

void MacClient::setFileChooser(FileChooser replacement) { chooser() = std::move(replacement); }

}  // namespace appcore::platform
