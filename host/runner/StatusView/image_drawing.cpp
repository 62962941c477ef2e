/*
 * Builds pictures (discs, rounded rectangles, text and text-shaped holes) as closures that capture
 * their arguments by value and run only when drawn. draw maps a routine's own coordinates onto a
 * destination, and toImage is that same draw onto a fresh transparent image. cutout wraps a copy
 * of its receiver in a further routine, so pictures nest. One measuring helper gives the size both
 * for text images and for text drawn from a point.
 */
#include "StatusView/image_drawing.hpp"

#include <QFontMetricsF>
#include <QPainterPath>
#include <cmath>

namespace zyvra::runner {
namespace {

// Without a rectangle of its own, the text's extent: every line measured.
constexpr int kTextFlags = Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextDontClip;

// The empty rectangle sets no limit on the text, and TextDontClip keeps the extent from being cut
// to it. Centring around an empty rectangle shifts the origin, so only the size is used.
QSizeF measure(const QString& text, const QFont& font) {
  return QFontMetricsF(font).boundingRect(QRectF(), kTextFlags, text).size();
}

// The painter's pixels per point, so that a layer of ours is as sharp as the destination.
qreal pixelScale(const QPainter& painter) {
  const QTransform t = painter.deviceTransform();
  // The determinant is the factor by which areas grow, so its root is the length factor: a scale
  // of 2 both ways gives 4, then 2. Rotation leaves it unchanged, and abs covers a mirrored
  // transform.
  const qreal scale = std::sqrt(std::abs(t.determinant()));
  return scale > 0 ? scale : 1.0;
}

}  // namespace

DrawnImage DrawnImage::image(qreal diameter, const QColor& fillColor) {
  return DrawnImage(QSizeF(diameter, diameter), [fillColor](QPainter& painter, const QRectF& r) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fillColor);
    painter.drawEllipse(r);
    return true;
  });
}

DrawnImage DrawnImage::image(QSizeF size, qreal cornerRadius, const QColor& fillColor) {
  return DrawnImage(size, [cornerRadius, fillColor](QPainter& painter, const QRectF& r) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fillColor);
    painter.drawRoundedRect(r, cornerRadius, cornerRadius);
    return true;
  });
}

DrawnImage DrawnImage::image(const QString& text, const QColor& textColor, const QFont& textFont) {
  return DrawnImage(
      measure(text, textFont), [text, textColor, textFont](QPainter& painter, const QRectF& r) {
        TextAttributes attributes{textFont, textColor, Qt::AlignHCenter | Qt::AlignVCenter};
        drawText(painter, text, r, attributes);
        return true;
      });
}

std::optional<DrawnImage> DrawnImage::cutout(const QString& text, const QColor& textColor,
                                             const QFont& textFont) const {
  // A copy, since the returned image may be drawn after this object is gone.
  const DrawnImage receiver = *this;
  return DrawnImage(size_,
                    [receiver, text, textColor, textFont](QPainter& painter, const QRectF& r) {
                      // A layer of its own, so that the erasing touches the receiver's pixels only.
                      const qreal scale = pixelScale(painter);
                      // Rounded to whole pixels and at least 1 by 1: a 12 by 12 rectangle at scale
                      // 2 gets a 24 by 24 layer.
                      QImage layer((r.size() * scale).toSize().expandedTo(QSize(1, 1)),
                                   QImage::Format_ARGB32_Premultiplied);
                      if (layer.isNull()) return true;
                      layer.fill(Qt::transparent);
                      QPainter inner(&layer);
                      // Uses the rounded size instead of scale, so the picture fills the layer
                      // exactly: 12.3 points at scale 2 round from 24.6 to 25 pixels, and 25 /
                      // 12.3 covers them all.
                      inner.scale(layer.width() / r.width(), layer.height() / r.height());
                      const QRectF local(QPointF(0, 0), r.size());
                      receiver.draw(inner, local);
                      const DrawnImage ink = DrawnImage::image(text, textColor, textFont);
                      const QSizeF t = ink.size();
                      if (!t.isEmpty()) {
                        // DestinationOut multiplies what is already there by one minus the ink's
                        // alpha. Only the alpha of textColor matters, its hue does not show, and
                        // antialiased glyph edges erase in part.
                        inner.setCompositionMode(QPainter::CompositionMode_DestinationOut);
                        inner.setOpacity(1.0);
                        ink.draw(inner, QRectF(QPointF((local.width() - t.width()) * 0.5,
                                                       (local.height() - t.height()) * 0.5),
                                               t));
                      }
                      // The inner painter must let go of the layer before it is read as an image.
                      inner.end();
                      painter.drawImage(r, layer);
                      return true;
                    });
}

// The early return for empty sizes also keeps the divisions below from dividing by zero. Width and
// height scale separately, so a destination of other proportions stretches the picture. The
// routine's bool result is not used.
void DrawnImage::draw(QPainter& painter, const QRectF& destination) const {
  if (!routine_ || size_.isEmpty() || destination.isEmpty()) return;
  painter.save();
  painter.translate(destination.topLeft());
  painter.scale(destination.width() / size_.width(), destination.height() / size_.height());
  routine_(painter, QRectF(QPointF(0, 0), size_));
  painter.restore();
}

QImage DrawnImage::toImage(qreal pixelRatio) const {
  // Rounded up so that a partial pixel is not cut off: 9.5 points at ratio 1.5 is 14.25, hence 15
  // pixels.
  const QSize pixels(static_cast<int>(std::ceil(size_.width() * pixelRatio)),
                     static_cast<int>(std::ceil(size_.height() * pixelRatio)));
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  // With the ratio set, the painter below works in points, so size_ is passed unscaled.
  image.setDevicePixelRatio(pixelRatio);
  image.fill(Qt::transparent);
  if (image.isNull()) return image;
  QPainter painter(&image);
  draw(painter, QRectF(QPointF(0, 0), size_));
  return image;
}

void drawText(QPainter& painter, const QString& text, const QRectF& rect,
              const std::optional<TextAttributes>& attributes) {
  const TextAttributes used = attributes.value_or(TextAttributes{});
  painter.save();
  painter.setFont(used.font);
  painter.setPen(used.foregroundColor);
  painter.drawText(rect, static_cast<int>(used.alignment), text);
  painter.restore();
}

void drawText(QPainter& painter, const QString& text, const QPointF& point,
              const std::optional<TextAttributes>& attributes) {
  const TextAttributes used = attributes.value_or(TextAttributes{});
  // Measured with the font that will be drawn, so the rectangle fits the text and left-aligned
  // text starts at the point.
  const QSizeF extent = measure(text, used.font);
  drawText(painter, text, QRectF(point, extent), used);
}

}  // namespace zyvra::runner
