/*
 * Moves text between UTF-8 strings and the QClipboard; without a clipboard, writes do nothing and
 * a read gives nullopt.
 */
#include "AppleExtensionQt/qt_clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace zyvra::apple_extension {

void QtClipboard::clearContents() {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->clear();
}

void QtClipboard::setString(std::string_view text) {
  if (auto* clipboard = QGuiApplication::clipboard()) {
    // The length is passed along because a string_view need not end in a null byte.
    clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  }
}

std::optional<std::string> QtClipboard::string() const {
  auto* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return std::nullopt;
  const QMimeData* data = clipboard->mimeData();
  // Content without text, such as an image alone, gives nullopt and not an empty string.
  if (!data || !data->hasText()) return std::nullopt;
  return clipboard->text().toStdString();
}

}  // namespace zyvra::apple_extension
