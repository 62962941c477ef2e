#pragma once

// The routes of the sign-in screens, and the links their pages open.

#include <QObject>

namespace appcore::page {

class AccountLinks : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  Q_INVOKABLE void openTerms();
  Q_INVOKABLE void openPrivacy();
};

// Binds the four routes to their pages and controllers and registers AccountLinks; once, before
// the root view makes its router.
void registerLoginPages();

}  // namespace appcore::page
