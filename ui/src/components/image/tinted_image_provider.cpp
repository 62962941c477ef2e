#include "components/image/tinted_image_provider.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QSvgRenderer>
#include <QUrlQuery>

namespace appcore::components {
namespace {
QSize fitted(const QSize& natural, const QSize& requested) {
  if (natural.isEmpty()) return requested.isValid() ? requested : QSize(1, 1);
  if (requested.width() > 0 && requested.height() > 0) return requested;
  if (requested.width() > 0) {
    return {requested.width(), qMax(1, natural.height() * requested.width() / natural.width())};
  }
  if (requested.height() > 0) {
    return {qMax(1, natural.width() * requested.height() / natural.height()), requested.height()};
  }
  return natural;
}
}  // namespace

QImage TintedImageProvider::render(const QString& id, const QSize& requestedSize) {
  const qsizetype mark = id.indexOf(u'?');
  const QString path = id.left(mark < 0 ? id.size() : mark);
  const QUrlQuery query(mark < 0 ? QString() : id.mid(mark + 1));
  const QString file = QStringLiteral(":/") + path;

  QImage image;
  if (path.endsWith(QStringLiteral(".svg"))) {
    QSvgRenderer renderer(file);
    if (!renderer.isValid()) return {};
    const QSize size = fitted(renderer.defaultSize(), requestedSize);
    image = QImage(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
  } else {
    QImage bitmap(file);
    if (bitmap.isNull()) return {};
    const QSize size = fitted(bitmap.size(), requestedSize);
    image = bitmap.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }

  if (query.hasQueryItem(QStringLiteral("tint"))) {
    const QColor tint =
        QColor::fromRgba(query.queryItemValue(QStringLiteral("tint")).toUInt(nullptr, 16));
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), tint);
  }
  if (query.queryItemValue(QStringLiteral("circle")) == QStringLiteral("1")) {
    QImage clipped(image.size(), QImage::Format_ARGB32_Premultiplied);
    clipped.fill(Qt::transparent);
    QPainter painter(&clipped);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(QRectF(clipped.rect()));
    painter.setClipPath(circle);
    painter.drawImage(0, 0, image);
    image = clipped;
  }
  if (query.queryItemValue(QStringLiteral("mirror")) == QStringLiteral("1")) {
    image = image.mirrored(true, false);
  }
  return image;
}

QImage TintedImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
  QImage image = render(id, requestedSize);
  if (size) *size = image.size();
  return image;
}

void installImageProvider(QQmlEngine& engine) {
  engine.addImageProvider(QString::fromLatin1(TintedImageProvider::kProviderId),
                          new TintedImageProvider());
}

}  // namespace appcore::components
