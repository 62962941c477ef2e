#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>

namespace zyvra::apple_extension {

// A copy in which every pixel takes `color`, with the image's alpha times the color's; the
// size and the transparent areas stay. The receiver is left as it was.
QImage tint(const QImage& image, const QColor& color);
// Each size of the icon tinted; the copy is no mask (template) icon, so the desktop does not
// recolor it, while the receiver keeps its flag.
QIcon tint(const QIcon& icon, const QColor& color);

}  // namespace zyvra::apple_extension
