#pragma once

// The embedded sign-in page ("/login", reached by no screen): the sign-in page in a browser view
// that refuses the callback navigation and runs the callback through the pipeline instead.

#include <QString>
#include <QUrl>

#include "page/login/page_logic.hpp"

namespace appcore::page {

class LoginLogic : public PageLogic {
  Q_OBJECT
  Q_PROPERTY(QUrl url READ url NOTIFY urlChanged)
  Q_PROPERTY(QString userAgent READ userAgent CONSTANT)

 public:
  using PageLogic::PageLogic;

  void onReady() override;
  static bool isLoginCallback(const QString& url);
  // True when the view may follow `url`; the callback is refused and handled here.
  Q_INVOKABLE bool navigationRequest(const QString& url);
  Q_INVOKABLE void pageStarted(const QString& url);
  Q_INVOKABLE void pageFinished(const QString& url);
  Q_INVOKABLE void progress(int percent);
  Q_INVOKABLE void resourceError(int code, const QString& description, const QString& type,
                                 bool mainFrame);

  QUrl url() const { return url_; }
  static QString userAgent();

 signals:
  void urlChanged();

 private:
  // The view reports a redirect to the callback only as a load of it, not as a navigation
  // request: whichever comes first runs the pipeline, once.
  void handleOnce(const QString& url);

  QUrl url_;
  bool handled_ = false;
};

}  // namespace appcore::page
