#pragma once

// The C++ side of the AppCore.Views QML module: the views' models and the network pictures.

#include <QObject>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QUrl>

#include "components/views/nine_image_view.hpp"
#include "components/views/not_available_use_view.hpp"
#include "components/views/user_info_view.hpp"

namespace appcore::components {

// The address CachedImageView loads for `url`: the network picture provider's, which it adds to
// its engine first when the engine has none.
class NetworkImageSource : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  Q_PROPERTY(QUrl source READ source NOTIFY urlChanged)

 public:
  explicit NetworkImageSource(QObject* parent = nullptr) : QObject(parent) {}
  QString url() const { return url_; }
  void setUrl(const QString& url);
  // Empty without a URL.
  QUrl source() const;

  void classBegin() override;
  void componentComplete() override {}

 signals:
  void urlChanged();

 private:
  QString url_;
};

struct PickedImagesForeign {
  Q_GADGET
  QML_FOREIGN(appcore::components::PickedImages)
  QML_NAMED_ELEMENT(PickedImages)
};

struct NineImageLogicForeign {
  Q_GADGET
  QML_FOREIGN(appcore::components::NineImageLogic)
  QML_NAMED_ELEMENT(NineImageLogic)
};

struct UserInfoModelForeign {
  Q_GADGET
  QML_FOREIGN(appcore::components::UserInfoModel)
  QML_NAMED_ELEMENT(UserInfoModel)
};

struct NoticeActionsForeign {
  Q_GADGET
  QML_FOREIGN(appcore::components::NoticeActions)
  QML_NAMED_ELEMENT(NoticeActions)
};

}  // namespace appcore::components
