#pragma once

// A page's controller (`<X>Logic`): made on its page's first lookup, deleted with its route.
// Its state lives in Q_PROPERTYs the page binds; every rule of the screen is here.

#include <QObject>
#include <QString>
#include <QVariant>

namespace appcore::router {

class Controller : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant arguments READ arguments CONSTANT)

 public:
  using QObject::QObject;

  // Right after the first lookup made the controller.
  virtual void onInit() {}
  // Once its page has shown its first frame.
  virtual void onReady() {}
  // Just before the controller is deleted with its route.
  virtual void onClose() {}

  // The value the route was pushed with.
  QVariant arguments() const { return arguments_; }
  void setArguments(QVariant arguments) { arguments_ = std::move(arguments); }

 private:
  QVariant arguments_;
};

// The name a controller is registered and found under: its class name without namespaces, as
// QML asks for it ("AccountLogic").
template <class C>
QString typeKey() {
  const QString name = QString::fromLatin1(C::staticMetaObject.className());
  return name.mid(name.lastIndexOf(QLatin1Char(':')) + 1);
}

}  // namespace appcore::router
