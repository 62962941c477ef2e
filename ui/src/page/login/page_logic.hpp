#pragma once

// The controllers of these pages. QML gets them from the router's find, and the engine would
// take a returned object without a parent as its own and delete it: the router owns them.

#include <QJSEngine>

#include "router/controller.hpp"

namespace appcore::page {

class PageLogic : public router::Controller {
  Q_OBJECT
 public:
  explicit PageLogic(QObject* parent = nullptr) : router::Controller(parent) {
    QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
  }
};

}  // namespace appcore::page
