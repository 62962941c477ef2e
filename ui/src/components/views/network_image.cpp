/*
 * Network pictures are fetched asynchronously for the QML engine, with a shared disk cache folder,
 * an optional extra CA and a limited number of retries. The provider owns a home object whose
 * child is the network manager; each response moves to that object's thread and runs its fetch
 * there through queued calls. A response ends once, with a picture, an error or a cancellation,
 * and a single flag guards that end. The installer gives the engine and the provider the same
 * factory, so both use the same trust and cache folder.
 */
#include "components/views/network_image.hpp"

#include <QDir>
#include <QImage>
#include <QNetworkDiskCache>
#include <QNetworkReply>
#include <QPointer>
#include <QQmlEngine>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <iostream>

namespace appcore::components {
namespace {

// Puts the factory's trust on every request, the engine's own included.
class TrustingManager : public QNetworkAccessManager {
 public:
  TrustingManager(QSslConfiguration ssl, QObject* parent)
      : QNetworkAccessManager(parent), ssl_(std::move(ssl)) {}

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& original,
                               QIODevice* data) override {
    // The incoming request is const, so the trust goes onto a copy. It replaces any TLS settings
    // the caller had put there.
    QNetworkRequest request(original);
    if (request.url().scheme() == QStringLiteral("https")) request.setSslConfiguration(ssl_);
    return QNetworkAccessManager::createRequest(op, request, data);
  }

 private:
  QSslConfiguration ssl_;
};

// After the move its work happens on the manager's thread. The engine calls cancel from outside,
// which is why that only queues the abort.
class NetworkImageResponse : public QQuickImageResponse {
 public:
  NetworkImageResponse(QUrl url, QSize requestedSize, QPointer<QObject> home)
      : url_(std::move(url)), requestedSize_(requestedSize), home_(std::move(home)) {}

  QQuickTextureFactory* textureFactory() const override {
    return QQuickTextureFactory::textureFactoryForImage(image_);
  }
  QString errorString() const override { return error_; }
  void cancel() override {
    QMetaObject::invokeMethod(
        this, [this] { abort(); }, Qt::QueuedConnection);
  }

  // On the fetching thread.
  void attempt() {
    // A cancellation can arrive before the first attempt or during the gap between two; the fetch
    // must not start then.
    if (done_) return;
    // The manager is looked up through the guarded home pointer. If the provider is already gone,
    // that pointer is null and the response ends with an error.
    auto* manager = home_ ? home_->findChild<QNetworkAccessManager*>() : nullptr;
    if (!manager || !url_.isValid() || url_.isRelative()) {
      return finish(QStringLiteral("no picture address to fetch: ") + url_.toString());
    }
    ++attempts_;
    QNetworkRequest request(url_);
    // A cached copy is used even if it is stale, and the network is asked only when there is none.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    request.setTransferTimeout(10'000);
    reply_ = manager->get(request);
    connect(reply_, &QNetworkReply::finished, this, [this, reply = reply_] { received(reply); });
  }

 private:
  void received(QNetworkReply* reply) {
    // The reply is still emitting its signal, so it can't be deleted directly here.
    reply->deleteLater();
    if (reply != reply_) return;
    reply_ = nullptr;
    if (done_) return;
    QString failure;
    QImage image;
    if (reply->error() != QNetworkReply::NoError) {
      failure = reply->errorString();
    } else if (!image.loadFromData(reply->readAll())) {
      failure = QStringLiteral("the answer is no picture");
    }
    if (failure.isEmpty()) {
      // Without a full requested size the picture keeps its own. Otherwise it is stretched to
      // exactly that size, and its proportions may change.
      if (requestedSize_.width() > 0 && requestedSize_.height() > 0) {
        image = image.scaled(requestedSize_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      }
      image_ = std::move(image);
      return finish({});
    }
    // The count includes the first attempt, so there are at most kRetries + 1 fetches. If kRetries
    // were 2, the third failure would end the response.
    if (attempts_ > NetworkImageProvider::kRetries) return finish(failure);
    // Because the timer is bound to this object, it is dropped when the response is destroyed
    // during the gap.
    QTimer::singleShot(NetworkImageProvider::kRetryGap, this, [this] { attempt(); });
  }
  void abort() {
    if (done_) return;
    // Aborting emits the reply's finished signal at once, so received runs inside this call and
    // may plan a retry. The finish that follows sets the flag, and that retry then returns without
    // fetching.
    if (reply_) reply_->abort();
    finish(QStringLiteral("cancelled"));
  }
  void finish(QString error) {
    if (done_) return;
    done_ = true;
    error_ = std::move(error);
    // The signal goes out last, after the picture and the error are in place, because the receiver
    // reads them and may dispose of the response.
    emit finished();
  }

  QUrl url_;
  QSize requestedSize_;
  QPointer<QObject> home_;
  // This points to the reply of the current attempt and is null between attempts.
  QPointer<QNetworkReply> reply_;
  QImage image_;
  QString error_;
  int attempts_ = 0;
  bool done_ = false;
};

}  // namespace

QString NetworkImageSettings::defaultCacheDir() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
         QStringLiteral("/zyvra/images");
}

CachedNetworkAccessManagerFactory::CachedNetworkAccessManagerFactory(NetworkImageSettings settings)
    : cacheDir_(settings.cacheDir.isEmpty() ? NetworkImageSettings::defaultCacheDir()
                                            : settings.cacheDir),
      ssl_(QSslConfiguration::defaultConfiguration()) {
  if (settings.trustedCaFile.isEmpty()) return;
  const auto certificates = QSslCertificate::fromPath(settings.trustedCaFile, QSsl::Pem,
                                                      QSslCertificate::PatternSyntax::FixedString);
  // A CA file without certificates does not stop the pictures: the default trust stays, and the
  // reason is kept and logged.
  if (certificates.isEmpty()) {
    trustError_ =
        QStringLiteral("the trusted CA file %1 holds no certificate").arg(settings.trustedCaFile);
    std::clog << "network pictures: " << trustError_.toStdString() << "\n";
    return;
  }
  ssl_.addCaCertificates(certificates);
}

QNetworkAccessManager* CachedNetworkAccessManagerFactory::create(QObject* parent) {
  auto* manager = new TrustingManager(ssl_, parent);
  // The cache is a child of its manager and goes with it. Every manager gets its own cache object,
  // but all of them use the same folder.
  auto* cache = new QNetworkDiskCache(manager);
  QDir().mkpath(cacheDir_);
  cache->setCacheDirectory(cacheDir_);
  manager->setCache(cache);
  return manager;
}

NetworkImageProvider::NetworkImageProvider(
    std::shared_ptr<CachedNetworkAccessManagerFactory> factory)
    : factory_(std::move(factory)), home_(new QObject()) {
  // The result is not stored, since the manager is a child of the home object and each response
  // finds it there.
  factory_->create(home_);
}

// The provider may be destroyed on another thread, so the home object and its manager are deleted
// by their own event loop.
NetworkImageProvider::~NetworkImageProvider() { home_->deleteLater(); }

QQuickImageResponse* NetworkImageProvider::requestImageResponse(const QString& id,
                                                                const QSize& requestedSize) {
  // The picture's address is the percent-encoded id, so "%3A%2F%2F" turns back into "://". Strict
  // parsing makes a malformed address invalid, and the attempt reports that as an error.
  const QUrl url(QUrl::fromPercentEncoding(id.toUtf8()), QUrl::StrictMode);
  auto* response = new NetworkImageResponse(url, requestedSize, home_);
  // Called on the engine's loading thread; every step of the fetch runs beside the manager.
  response->moveToThread(home_->thread());
  // Queued after the move, this call runs on the manager's thread, where its replies have to be
  // created.
  QMetaObject::invokeMethod(
      response, [response] { response->attempt(); }, Qt::QueuedConnection);
  return response;
}

void installNetworkImages(QQmlEngine& engine, NetworkImageSettings settings) {
  auto factory = std::make_shared<CachedNetworkAccessManagerFactory>(std::move(settings));
  // The engine keeps no hold on its factory: a child of the engine does.
  struct Holder : QObject {
    std::shared_ptr<CachedNetworkAccessManagerFactory> held;
  };
  auto* holder = new Holder;
  holder->held = factory;
  // As a child of the engine, the holder keeps the factory alive for as long as the engine can ask
  // it for managers.
  holder->setParent(&engine);
  engine.setNetworkAccessManagerFactory(factory.get());
  // The engine takes ownership of the provider, which holds its own share of the factory.
  engine.addImageProvider(QString::fromLatin1(NetworkImageProvider::kProviderId),
                          new NetworkImageProvider(factory));
}

}  // namespace appcore::components
