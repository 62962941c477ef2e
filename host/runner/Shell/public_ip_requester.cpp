/*
 * Fetches a path at a fixed origin and reports either the body or an error text. A call from
 * another thread is first posted to this object's thread, because a QNetworkAccessManager may only
 * be used from the thread it lives in; send then builds the request and answers when the reply
 * finishes.
 */
#include "Shell/public_ip_requester.hpp"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

namespace zyvra::runner {

QtPublicIpRequester::QtPublicIpRequester(QUrl origin, std::optional<QSslConfiguration> ssl,
                                         QObject* parent)
    : QObject(parent), origin_(std::move(origin)), ssl_(std::move(ssl)) {}

void QtPublicIpRequester::get(std::string path, std::chrono::milliseconds timeout,
                              std::function<void(std::expected<std::string, std::string>)> done) {
  if (QThread::currentThread() == thread()) {
    // On the object's own thread a bad origin is therefore answered before get returns.
    send(path, timeout, std::move(done));
    return;
  }
  QMetaObject::invokeMethod(
      this,
      [this, path = std::move(path), timeout, done = std::move(done)]() mutable {
        send(path, timeout, std::move(done));
      },
      Qt::QueuedConnection);
}

void QtPublicIpRequester::send(const std::string& path, std::chrono::milliseconds timeout,
                               std::function<void(std::expected<std::string, std::string>)> done) {
  QUrl url = origin_;
  url.setPath(QString::fromStdString(path));
  if (!url.isValid() ||
      (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
    if (done) done(std::unexpected("no usable API origin: " + origin_.toString().toStdString()));
    return;
  }
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  // A transfer that stalls this long is aborted and still emits finished, with an error, so the
  // caller gets its answer.
  request.setTransferTimeout(static_cast<int>(timeout.count()));
  if (ssl_) request.setSslConfiguration(*ssl_);
  QNetworkReply* reply = manager_.get(request);
  connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
    // Deleted later because the reply is still emitting this signal and is read below.
    reply->deleteLater();
    if (!done) return;
    if (reply->error() != QNetworkReply::NoError) {
      done(std::unexpected(reply->errorString().toStdString()));
      return;
    }
    done(QString::fromUtf8(reply->readAll()).toStdString());
  });
}

}  // namespace zyvra::runner
