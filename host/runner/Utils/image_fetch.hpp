#pragma once

#include <QImage>
#include <QNetworkReply>
#include <QObject>
#include <string>

namespace zyvra::ImageLoader {

// One fetch's result, handed from the pipeline's thread to the caller's.
class ImageFetch : public QObject {
  Q_OBJECT
 public:
  struct Result {
    QImage image;
    QNetworkReply::NetworkError code = QNetworkReply::NoError;
    std::string error;  // empty on success
    bool fromCache = false;
  };

  void finish(Result result) {
    result_ = std::move(result);
    emit done();
  }
  const Result& result() const { return result_; }

 signals:
  void done();

 private:
  Result result_;
};

}  // namespace zyvra::ImageLoader
