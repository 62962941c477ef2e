#pragma once

// The pictures of the screens, drawn from the resources at the size asked for: an image id is
// the asset's path ("assets/svg/home_bg_power.svg") with optional settings after "?":
// "tint=AARRGGBB" recolours the whole picture, "circle=1" clips it to a circle, "mirror=1" turns
// it left to right.

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

class QQmlEngine;

namespace appcore::components {

class TintedImageProvider : public QQuickImageProvider {
 public:
  static constexpr const char* kProviderId = "appcore";

  TintedImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // The same without an engine (tests and the provider itself).
  static QImage render(const QString& id, const QSize& requestedSize);
};

// Adds the provider to the engine under "image://appcore/".
void installImageProvider(QQmlEngine& engine);

}  // namespace appcore::components
