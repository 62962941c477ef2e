#include "Utils/image_loader.hpp"

#include <qcoro/qcorosignal.h>

#include <AppleExtension/standard_folders.hpp>
#include <AppleExtension/user_defaults.hpp>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkDiskCache>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <mutex>
#include <nlohmann/json.hpp>

#include "image_fetch.hpp"

namespace zyvra::ImageLoader {

namespace detail {

// The one pipeline of the process: a network manager with a disk cache, on the application's
// thread. Made once, also when callers race, and never released.
class ImagePipeline : public QObject {
 public:
  ImagePipeline() {
    cache_ = new QNetworkDiskCache(this);
    cache_->setCacheDirectory(QString::fromStdString(cacheFolder().string()));
    manager_ = new QNetworkAccessManager(this);
    manager_->setCache(cache_);  // the manager does not take a cache with another parent
  }

  static ImagePipeline& shared() {
    static std::once_flag once;
    static ImagePipeline* pipeline = nullptr;
    std::call_once(once, [] {
      pipeline = new ImagePipeline;
      pipeline->moveToThread(QCoreApplication::instance()->thread());
    });
    return *pipeline;
  }

  // From any thread: the result reaches `fetch` on its own thread.
  void start(const QUrl& url, ImageFetch* fetch) {
    QPointer<ImageFetch> target(fetch);
    QMetaObject::invokeMethod(
        this, [this, url, target] { get(url, target); }, Qt::QueuedConnection);
  }

 private:
  void get(const QUrl& url, QPointer<ImageFetch> target) {
    QNetworkRequest request(url);
    // A fetched icon is read from the cache, also after a restart, without asking the server.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferCache);
    request.setTransferTimeout(static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kFetchTimeout).count()));
    QNetworkReply* reply = manager_->get(request);
    // The transfer time-out counts only silence; this bounds the whole fetch.
    QTimer::singleShot(kFetchTimeout, reply, [reply] { reply->abort(); });
    connect(reply, &QNetworkReply::finished, this, [reply, target] {
      reply->deleteLater();
      ImageFetch::Result result;
      result.fromCache = reply->attribute(QNetworkRequest::SourceIsFromCacheAttribute).toBool();
      if (reply->error() != QNetworkReply::NoError) {
        result.code = reply->error();
        result.error = reply->errorString().toStdString();
      } else if (!result.image.loadFromData(reply->readAll())) {
        result.error = "the data at " + reply->url().toString().toStdString() + " is no image";
      }
      if (!target) return;
      QMetaObject::invokeMethod(
          target.data(),
          [target, result] {
            if (target) target->finish(result);
          },
          Qt::QueuedConnection);
    });
  }

  QNetworkDiskCache* cache_ = nullptr;
  QNetworkAccessManager* manager_ = nullptr;
};

}  // namespace detail

namespace {

QCoro::Task<QImage> loadImage(QString text) {
  const QUrl url(text, QUrl::StrictMode);
  if (text.isEmpty() || !url.isValid() || url.isRelative()) throw Error::urlRepresentableError();
  if (!QCoreApplication::instance())
    throw std::logic_error("the image loader needs a Qt application");
  ImageFetch fetch;
  detail::ImagePipeline::shared().start(url, &fetch);
  co_await qCoro(&fetch, &ImageFetch::done);
  const auto& result = fetch.result();
  if (!result.error.empty()) throw PipelineError(result.code, result.error);
  co_return result.image;
}

}  // namespace

std::filesystem::path cacheFolder() {
  auto base = apple_extension::xdgFolder("XDG_CACHE_HOME", ".cache");
  return (base ? *base : std::filesystem::temp_directory_path()) / "zyvra" / "images";
}

std::optional<std::string> selectLocationIconUrl() {
  auto stored = apple_extension::UserDefaults::standard().object(kSelectedLocationKey);
  if (!stored || !stored->is_string()) return std::nullopt;
  const auto text = stored->get<std::string>();
  if (text.empty() || text == "null") return std::nullopt;
  const auto entry = nlohmann::json::parse(text);  // a parse error goes to the caller
  if (!entry.is_object() || entry.empty()) return std::nullopt;
  const auto icon = entry.find("iconUrl");
  if (icon == entry.end() || !icon->is_string()) return std::nullopt;
  return icon->get<std::string>();
}

QCoro::Task<std::optional<QImage>> selectLocationIcon() {
  const auto address = selectLocationIconUrl();
  if (!address) co_return std::nullopt;
  auto load = loadImage(QString::fromStdString(*address));
  QImage image = co_await load;
  co_return image;
}

}  // namespace zyvra::ImageLoader
