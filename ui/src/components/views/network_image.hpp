#pragma once

// Pictures from the network: one disk cache for the engine's requests, certificates checked
// against the system's CAs and an optional extra CA file, and the image provider behind
// CachedImageView ("image://network/<percent-encoded URL>"), which prefers the cache and tries a
// failed fetch again three times, 100 ms apart.

#include <QNetworkAccessManager>
#include <QQmlNetworkAccessManagerFactory>
#include <QQuickAsyncImageProvider>
#include <QSslConfiguration>
#include <QString>
#include <chrono>
#include <memory>

class QQmlEngine;

namespace appcore::components {

struct NetworkImageSettings {
  // Empty: $XDG_CACHE_HOME/zyvra/images.
  QString cacheDir;
  // An extra CA file the pictures' servers may chain to (the stand-in's test CA); empty: none.
  QString trustedCaFile;

  static QString defaultCacheDir();
};

// Every manager it makes shares the cache folder and the trust.
class CachedNetworkAccessManagerFactory : public QQmlNetworkAccessManagerFactory {
 public:
  explicit CachedNetworkAccessManagerFactory(NetworkImageSettings settings);
  QNetworkAccessManager* create(QObject* parent) override;

  const QString& cacheDir() const { return cacheDir_; }
  // Why the extra CA file was not taken; empty when it was (or none was named).
  const QString& trustError() const { return trustError_; }

 private:
  QString cacheDir_;
  QSslConfiguration ssl_;
  QString trustError_;
};

class NetworkImageProvider : public QQuickAsyncImageProvider {
 public:
  static constexpr const char* kProviderId = "network";
  static constexpr int kRetries = 3;
  static constexpr std::chrono::milliseconds kRetryGap{100};

  // The fetches run on the thread that makes the provider (the GUI thread).
  explicit NetworkImageProvider(std::shared_ptr<CachedNetworkAccessManagerFactory> factory);
  ~NetworkImageProvider() override;
  QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requestedSize) override;

 private:
  std::shared_ptr<CachedNetworkAccessManagerFactory> factory_;
  QObject* home_;  // lives on the fetching thread, holds its manager
};

// The engine's manager factory and the provider; the factory lives as long as the engine.
void installNetworkImages(QQmlEngine& engine, NetworkImageSettings settings = {});

}  // namespace appcore::components
