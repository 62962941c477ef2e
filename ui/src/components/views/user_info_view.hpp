#pragma once

// The account row's state: the text it shows (the signed-in e-mail, or "Please sign in"),
// whether the copy button shows, and the copy itself. It follows the sign state and the user
// record while it lives.

#include <QObject>
#include <QString>
#include <cstdint>

namespace appcore::components {

class UserInfoModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString shownText READ shownText NOTIFY changed)

 public:
  explicit UserInfoModel(QObject* parent = nullptr);
  ~UserInfoModel() override;

  bool signedIn() const;
  QString shownText() const;
  // The whole shown text to the clipboard, then the toast "copied".
  Q_INVOKABLE void copy();

 signals:
  void changed();

 private:
  std::uint64_t recordListener_ = 0;
  QMetaObject::Connection signConnection_;
  QMetaObject::Connection localeConnection_;
};

}  // namespace appcore::components
