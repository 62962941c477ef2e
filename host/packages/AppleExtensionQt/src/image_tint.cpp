#include "AppleExtensionQt/image_tint.hpp"

#include <QPainter>
#include <QPixmap>

namespace zyvra::apple_extension {
namespace {

// The size used for an icon that lists none of its own (one drawn by an engine).
constexpr int kFallbackIconSize = 64;

}  // namespace

QImage tint(const QImage& image, const QColor& color) {
  if (image.isNull()) return image;
  QImage copy = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&copy);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRect(QPoint(0, 0), copy.size()), color);
  painter.end();
  return copy;
}

QIcon tint(const QIcon& icon, const QColor& color) {
  QList<QSize> sizes = icon.availableSizes();
  if (sizes.isEmpty()) {
    const QSize actual = icon.actualSize(QSize(kFallbackIconSize, kFallbackIconSize));
    if (actual.isValid() && !actual.isEmpty()) sizes.append(actual);
  }
  QIcon tinted;
  for (const QSize& size : sizes) {
    tinted.addPixmap(QPixmap::fromImage(tint(icon.pixmap(size).toImage(), color)));
  }
  tinted.setIsMask(false);
  return tinted;
}

}  // namespace zyvra::apple_extension
