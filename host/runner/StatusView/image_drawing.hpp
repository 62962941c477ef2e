#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <functional>
#include <optional>

namespace zyvra::runner {

// An image kept as its size and a drawing routine, run again for every destination at that
// destination's resolution, so it stays sharp at any scale. The routine works in the image's
// own coordinates, (0, 0) to its size; drawing scales that onto the destination.
class DrawnImage {
 public:
  using Routine = std::function<bool(QPainter& painter, const QRectF& rect)>;

  DrawnImage(QSizeF size, Routine routine) : size_(size), routine_(std::move(routine)) {}

  // A filled circle inscribed in diameter by diameter.
  static DrawnImage image(qreal diameter, const QColor& fillColor);
  static DrawnImage image(QSizeF size, qreal cornerRadius, const QColor& fillColor);
  // Sized to the text (every line measured), each line centred.
  static DrawnImage image(const QString& text, const QColor& textColor, const QFont& textFont);

  // The receiver with `text` erased out of its middle: the text's ink becomes transparent.
  std::optional<DrawnImage> cutout(const QString& text, const QColor& textColor,
                                   const QFont& textFont) const;

  QSizeF size() const { return size_; }
  void draw(QPainter& painter, const QRectF& destination) const;
  // Rendered at `pixelRatio` pixels per point into a premultiplied image of that ratio.
  QImage toImage(qreal pixelRatio) const;

 private:
  QSizeF size_;
  Routine routine_;
};

struct TextAttributes {
  QFont font;
  QColor foregroundColor = Qt::black;
  Qt::Alignment alignment = Qt::AlignLeft;
};

// Text drawn into a rectangle or from a point (its first line's top left); the default font and
// black without attributes.
void drawText(QPainter& painter, const QString& text, const QRectF& rect,
              const std::optional<TextAttributes>& attributes = std::nullopt);
void drawText(QPainter& painter, const QString& text, const QPointF& point,
              const std::optional<TextAttributes>& attributes = std::nullopt);

}  // namespace zyvra::runner
