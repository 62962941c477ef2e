#include "views_types.hpp"

#include <stdexcept>

#include "components/views/network_image.hpp"
#include "network/net_client.hpp"
#include "screen_kit.hpp"

namespace appcore::components {

void NetworkImageSource::setUrl(const QString& url) {
  if (url_ == url) return;
  url_ = url;
  emit urlChanged();
}

QUrl NetworkImageSource::source() const {
  if (url_.isEmpty()) return {};
  return QUrl(QStringLiteral("image://%1/").arg(QLatin1String(NetworkImageProvider::kProviderId)) +
              QString::fromLatin1(QUrl::toPercentEncoding(url_)));
}

void NetworkImageSource::classBegin() {
  QQmlEngine* engine = qmlEngine(this);
  if (!engine) return;
  // The kit's pictures too: Qt 6.4 does not call the kit singleton's create(), which was to add
  // them, and every screen with a network picture shows the kit's pictures as well.
  installScreenKit(*engine);
  const QString id = QString::fromLatin1(NetworkImageProvider::kProviderId);
  if (engine->imageProvider(id)) return;
  NetworkImageSettings settings;
  try {
    settings.trustedCaFile = QString::fromStdString(network::NetUrl::settings().trustedCaFile);
  } catch (const std::logic_error&) {
    // The back end's settings are not made yet: the system's CAs alone.
  }
  installNetworkImages(*engine, std::move(settings));
}

}  // namespace appcore::components
