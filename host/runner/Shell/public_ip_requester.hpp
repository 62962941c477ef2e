#pragma once

#include <AppDelegate/shell_services.hpp>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>

namespace zyvra::runner {

// The public-IP GET at the back end's API origin, on Qt's network stack: no cache, the given
// time limit, the body as text.
class QtPublicIpRequester : public QObject, public PublicIpRequester {
  Q_OBJECT
 public:
  // `origin` is scheme, host and port without a trailing slash. `ssl` replaces the default trust
  // (the stand-in back end's test CA); none keeps the system's.
  explicit QtPublicIpRequester(QUrl origin, std::optional<QSslConfiguration> ssl = std::nullopt,
                               QObject* parent = nullptr);

  // From any thread; `done` runs on this object's thread.
  void get(std::string path, std::chrono::milliseconds timeout,
           std::function<void(std::expected<std::string, std::string>)> done) override;

 private:
  void send(const std::string& path, std::chrono::milliseconds timeout,
            std::function<void(std::expected<std::string, std::string>)> done);

  QUrl origin_;
  std::optional<QSslConfiguration> ssl_;
  QNetworkAccessManager manager_;
};

}  // namespace zyvra::runner
