#pragma once

// A page's controller (`<X>Logic`): made on its page's first lookup, deleted with its route.
// Its state lives in Q_PROPERTYs the page binds; every rule of the screen is here.

#include <QObject>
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

}  // namespace appcore::router
